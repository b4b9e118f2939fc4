# The Debian package profile (NESTORA_PACKAGE_LAYOUT=deb, `cmake --preset deb`, `scripts/package deb`).
#
# A system install under /usr: the package manager owns and updates these files, so there is no
# install marker and the program's own self-updater refuses to touch them.
#
#   /usr/lib/nestora-desktop/nestora-desktop   the shell
#   /usr/lib/nestora-desktop/nestora-webview   the create-agent window's helper (GTK builds)
#   /usr/lib/nestora-desktop/zav-nestora       the supervisor slot (see below)
#   /usr/bin/nestora-desktop                   -> ../lib/nestora-desktop/nestora-desktop
#   /usr/share/applications/zav-nestora.desktop, /etc/xdg/autostart/zav-nestora.desktop
#   /usr/share/icons/hicolor/{<n>x<n>,scalable}/apps/zav-nestora.{png,svg}
#   /usr/share/doc/<package>/{copyright,changelog.Debian.gz}, /usr/share/man/man1/nestora-desktop.1.gz
#
# The shell finds the supervisor beside its own executable, which it reads from
# /proc/self/exe: started as /usr/bin/nestora-desktop it still looks in /usr/lib/nestora-desktop.
# The supervisor is a separate program of the product; a second package fills the slot, and the
# shell package is the same whichever it is:
# - NESTORA_SUPERVISOR_EXE set (a release): zav-nestora-desktop-supervisor carries that program.
# - empty: the development stand-in goes into a clearly named package
#   (zav-nestora-desktop-dev-supervisor), so that this build alone gives a working system install
#   for trying the tray end to end.

if(NESTORA_INSTALL_MARKER)
  message(FATAL_ERROR "NESTORA_PACKAGE_LAYOUT=deb: set NESTORA_INSTALL_MARKER=OFF (a system package is "
    "updated by its package manager, never by the program itself)")
endif()

set(NESTORA_DEB_NAME "zav-nestora-desktop")
set(NESTORA_DEB_SUPERVISOR_NAME "zav-nestora-desktop-supervisor")
set(NESTORA_DEB_DEV_SUPERVISOR_NAME "zav-nestora-desktop-dev-supervisor")
set(NESTORA_DEB_MAINTAINER "ZAV Nestora <desktop@zav.dev>")
# Upstream version and Debian revision: a rebuild of the same release raises the revision.
set(NESTORA_DEB_REVISION "1" CACHE STRING "Debian revision of the package (the part after the version's hyphen)")
set(NESTORA_DEB_VERSION "${NESTORA_VERSION}-${NESTORA_DEB_REVISION}")

set(nestora_libdir "lib/nestora-desktop")
set(nestora_pkg_src "${PROJECT_SOURCE_DIR}/packaging/linux")
set(nestora_pkg_gen "${CMAKE_BINARY_DIR}/generated/deb")
# Installed folders are 0755. CMake still masks this with the umask when it makes them, so
# scripts/package sets one (022) as well.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---- the shell package ----
install(TARGETS nestora-desktop RUNTIME DESTINATION ${nestora_libdir} COMPONENT desktop)
if(TARGET nestora-webview)
  install(TARGETS nestora-webview RUNTIME DESTINATION ${nestora_libdir} COMPONENT desktop)
endif()

file(MAKE_DIRECTORY ${nestora_pkg_gen})
file(CREATE_LINK ../${nestora_libdir}/nestora-desktop ${nestora_pkg_gen}/nestora-desktop SYMBOLIC)
install(FILES ${nestora_pkg_gen}/nestora-desktop DESTINATION bin COMPONENT desktop)

install(FILES ${nestora_pkg_src}/zav-nestora.desktop DESTINATION share/applications COMPONENT desktop)
# Started with every graphical session; a user turns it off in the session's startup settings,
# which writes a per-user copy with Hidden=true.
install(FILES ${nestora_pkg_src}/zav-nestora-autostart.desktop DESTINATION /etc/xdg/autostart
  RENAME zav-nestora.desktop COMPONENT desktop)
foreach(size IN LISTS NESTORA_ICON_SIZES)
  install(FILES ${nestora_pkg_src}/icons/${size}x${size}/zav-nestora.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
endforeach()
install(FILES ${nestora_pkg_src}/icons/zav-nestora.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT desktop)

# ---- documentation of each package: copyright and a compressed changelog ----
string(TIMESTAMP nestora_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # honours SOURCE_DATE_EPOCH
find_program(NESTORA_GZIP gzip REQUIRED)
set(nestora_changelogs "")
# nestora_deb_docs(<package> <component> [CHANGE <changelog entry>] [OVERRIDES <lintian tag>...])
function(nestora_deb_docs package component)
  cmake_parse_arguments(D "" "CHANGE" "OVERRIDES" ${ARGN})
  set(DEB_CHANGE "Release ${NESTORA_VERSION} of the ZAV Nestora desktop wrapper.")
  if(D_CHANGE)
    set(DEB_CHANGE "${D_CHANGE}")
  endif()
  set(DEB_PACKAGE ${package})
  set(DEB_VERSION ${NESTORA_DEB_VERSION})
  set(DEB_MAINTAINER ${NESTORA_DEB_MAINTAINER})
  set(DEB_DATE ${nestora_deb_date})
  set(dir ${nestora_pkg_gen}/${package})
  configure_file(${nestora_pkg_src}/changelog.Debian.in ${dir}/changelog.Debian @ONLY)
  # gzip -n: no name or time stamp in the header, so the same changelog gives the same bytes.
  add_custom_command(OUTPUT ${dir}/changelog.Debian.gz
    COMMAND ${NESTORA_GZIP} -n -9 -c ${dir}/changelog.Debian > ${dir}/changelog.Debian.gz
    DEPENDS ${dir}/changelog.Debian
    VERBATIM)
  set(nestora_changelogs ${nestora_changelogs} ${dir}/changelog.Debian.gz PARENT_SCOPE)
  install(FILES ${nestora_pkg_src}/copyright ${dir}/changelog.Debian.gz
    DESTINATION share/doc/${package} COMPONENT ${component})
  # These packages are not uploaded to Debian, so their first changelog entry closes no
  # Debian bug (an ITP).
  set(overrides "${package}: initial-upload-closes-no-bugs\n")
  foreach(tag IN LISTS D_OVERRIDES)
    string(APPEND overrides "${package}: ${tag}\n")
  endforeach()
  file(WRITE ${dir}/lintian-overrides "${overrides}")
  install(FILES ${dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME ${package} COMPONENT ${component})
endfunction()
nestora_deb_docs(${NESTORA_DEB_NAME} desktop)

# ---- the supervisor, in a package of its own: the product's, or the development stand-in ----
set(nestora_deb_components desktop)
if(NESTORA_SUPERVISOR_EXE)
  # The program as the product's build made it, the same bytes as the tarball carries: CPack
  # strips only this build's own targets, so keeping debug information out of it is that
  # build's part (lintian reports unstripped-binary-or-object, an error, when it is there).
  install(PROGRAMS ${NESTORA_SUPERVISOR_EXE} DESTINATION ${nestora_libdir} RENAME zav-nestora COMPONENT supervisor)
  # A supervisor linked as one static program (as Go, for one, builds it) is so by its
  # builders' choice, which lintian reports as an error; a dynamic one needs no override.
  # Other findings on it (hardening, stripping) stay lintian's to report.
  if(NOT CMAKE_READELF)
    message(FATAL_ERROR "NESTORA_SUPERVISOR_EXE needs readelf (binutils) to look at the program")
  endif()
  set(supervisor_overrides "")
  execute_process(COMMAND ${CMAKE_READELF} -l ${NESTORA_SUPERVISOR_EXE}
    OUTPUT_VARIABLE supervisor_headers RESULT_VARIABLE readelf_result ERROR_QUIET)
  if(NOT readelf_result EQUAL 0)
    message(FATAL_ERROR "NESTORA_SUPERVISOR_EXE=${NESTORA_SUPERVISOR_EXE}: not an ELF program (readelf -l)")
  endif()
  if(NOT supervisor_headers MATCHES "INTERP")
    list(APPEND supervisor_overrides statically-linked-binary)
  endif()
  nestora_deb_docs(${NESTORA_DEB_SUPERVISOR_NAME} supervisor
    CHANGE "Release ${NESTORA_VERSION} of the ZAV Nestora desktop wrapper's supervisor."
    OVERRIDES ${supervisor_overrides})
  list(APPEND nestora_deb_components supervisor)
elseif(TARGET zav-nestora)
  install(TARGETS zav-nestora RUNTIME DESTINATION ${nestora_libdir} COMPONENT dev_supervisor)
  nestora_deb_docs(${NESTORA_DEB_DEV_SUPERVISOR_NAME} dev_supervisor)
  list(APPEND nestora_deb_components dev_supervisor)
endif()
add_custom_command(OUTPUT ${nestora_pkg_gen}/nestora-desktop.1.gz
  COMMAND ${NESTORA_GZIP} -n -9 -c ${nestora_pkg_src}/nestora-desktop.1 > ${nestora_pkg_gen}/nestora-desktop.1.gz
  DEPENDS ${nestora_pkg_src}/nestora-desktop.1
  VERBATIM)
install(FILES ${nestora_pkg_gen}/nestora-desktop.1.gz DESTINATION share/man/man1 COMPONENT desktop)
add_custom_target(nestora_deb_generated ALL DEPENDS ${nestora_changelogs} ${nestora_pkg_gen}/nestora-desktop.1.gz)

# ---- CPack: one .deb per component ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${NESTORA_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${NESTORA_VERSION})
set(CPACK_PACKAGE_VENDOR "ZAV Nestora")
set(CPACK_PACKAGE_CONTACT ${NESTORA_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Strips this build's programs as they are installed. With NESTORA_SPLIT_DEBUG (the deb preset)
# they are stripped already, each with its .gnu_debuglink to <build>/debug/<program>.debug, and
# strip leaves them byte for byte as they are; it is for a build without the split.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${nestora_deb_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NESTORA_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NESTORA_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME ${NESTORA_DEB_NAME})
# The shell loads libcurl (requests to other hosts than loopback) and libarchive (unpacking a
# self-update) on first use, so dpkg-shlibdeps does not see them; CPack adds what it computes
# to these. libcurl from 7.85 for CURLOPT_PROTOCOLS_STR; libarchive's functions are in 3.0.4.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libarchive13 (>= 3.0.4)")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "ZAV Nestora desktop wrapper (tray + auto-update)
The tray-resident desktop companion of ZAV Nestora. It starts the product's
supervisor installed beside it, which runs the local services, and stops them
with the session. Its tray menu creates workspaces and agents, pairs devices
and opens the web client. Updates of the supervisor are applied in place from
signed releases; the package itself is updated by the package manager.")
file(WRITE ${nestora_pkg_gen}/conffiles "/etc/xdg/autostart/zav-nestora.desktop\n")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA ${nestora_pkg_gen}/conffiles)

set(CPACK_DEBIAN_SUPERVISOR_PACKAGE_NAME ${NESTORA_DEB_SUPERVISOR_NAME})
set(CPACK_DEBIAN_SUPERVISOR_PACKAGE_DEPENDS "${NESTORA_DEB_NAME} (= ${NESTORA_DEB_VERSION})")
# Both fill the same slot: installing the product's supervisor takes the stand-in's place.
set(CPACK_DEBIAN_SUPERVISOR_PACKAGE_CONFLICTS ${NESTORA_DEB_DEV_SUPERVISOR_NAME})
set(CPACK_DEBIAN_SUPERVISOR_PACKAGE_REPLACES ${NESTORA_DEB_DEV_SUPERVISOR_NAME})
set(CPACK_DEBIAN_SUPERVISOR_DESCRIPTION "ZAV Nestora supervisor for the desktop wrapper
The product's supervisor in the slot of zav-nestora-desktop
(/usr/lib/nestora-desktop/zav-nestora). The tray starts it with the session;
it runs the local services of ZAV Nestora (the relay client, the worker and
the control plane) and stops them when the tray ends. The package manager
updates it together with the tray.")

set(CPACK_DEBIAN_DEV_SUPERVISOR_PACKAGE_NAME ${NESTORA_DEB_DEV_SUPERVISOR_NAME})
set(CPACK_DEBIAN_DEV_SUPERVISOR_PACKAGE_DEPENDS "${NESTORA_DEB_NAME} (= ${NESTORA_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_SUPERVISOR_DESCRIPTION "development stand-in for the ZAV Nestora supervisor
Fills the supervisor slot of zav-nestora-desktop with a small program that
answers like the product's supervisor: it starts a relay client, a worker
and a control plane on the loopback ports 8787, 8791 and 9999. For trying
the tray end to end without the product; never install it beside the real
supervisor.")

include(CPack)
