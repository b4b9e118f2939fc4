# The Windows installer (packaging/windows/installer.nsi), built with makensis when it is
# installed: installer/payload/ is staged from the build (the shell, the supervisor beside it,
# the WebView2 loader and its licence and notice files from the dependency prefix, when it
# has them), then packed into installer/zav-nestora-<version>-setup.exe.
find_program(NESTORA_MAKENSIS makensis)
if(NOT NESTORA_MAKENSIS)
  message(STATUS "nestora: makensis not found, no Windows installer (Debian package nsis)")
  return()
endif()

# The supervisor that ships (NESTORA_SUPERVISOR_EXE); by default the build's own stand-in,
# which does for a test installer.
if(NESTORA_SUPERVISOR_EXE)
  set(supervisor_file "${NESTORA_SUPERVISOR_EXE}")
  set(supervisor_depends "${NESTORA_SUPERVISOR_EXE}")
else()
  set(supervisor_file "$<TARGET_FILE:zav-nestora>")
  set(supervisor_depends zav-nestora)
endif()

set(NESTORA_INSTALLER_DIR "${CMAKE_BINARY_DIR}/installer")
set(NESTORA_INSTALLER_PAYLOAD "${NESTORA_INSTALLER_DIR}/payload")
set(NESTORA_INSTALLER "${NESTORA_INSTALLER_DIR}/zav-nestora-${NESTORA_VERSION}-setup.exe")

set(stage_optional "")
set(optional_depends "")
set(webview2_loader "${NESTORA_WINDOWS_DEPS}/bin/WebView2Loader.dll")
if(EXISTS "${webview2_loader}")
  list(APPEND stage_optional COMMAND ${CMAKE_COMMAND} -E copy "${webview2_loader}" "${NESTORA_INSTALLER_PAYLOAD}")
  list(APPEND optional_depends "${webview2_loader}")
endif()
set(webview2_doc "${NESTORA_WINDOWS_DEPS}/share/doc/webview2")
if(IS_DIRECTORY "${webview2_doc}")
  file(GLOB webview2_doc_files "${webview2_doc}/*")
  list(APPEND stage_optional COMMAND ${CMAKE_COMMAND} -E copy_directory "${webview2_doc}"
    "${NESTORA_INSTALLER_PAYLOAD}/doc/webview2")
  list(APPEND optional_depends ${webview2_doc_files})
endif()

add_custom_command(OUTPUT "${NESTORA_INSTALLER}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${NESTORA_INSTALLER_PAYLOAD}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${NESTORA_INSTALLER_PAYLOAD}"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:nestora-desktop>" "${NESTORA_INSTALLER_PAYLOAD}/nestora-desktop.exe"
  COMMAND ${CMAKE_COMMAND} -E copy "${supervisor_file}" "${NESTORA_INSTALLER_PAYLOAD}/zav-nestora.exe"
  ${stage_optional}
  COMMAND "${NESTORA_MAKENSIS}" -V2 -DVERSION=${NESTORA_VERSION} "-DPAYLOAD=${NESTORA_INSTALLER_PAYLOAD}"
    "-DOUTFILE=${NESTORA_INSTALLER}" "${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi"
  DEPENDS nestora-desktop ${supervisor_depends} "${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi"
    ${optional_depends}
  COMMENT "Windows installer zav-nestora-${NESTORA_VERSION}-setup.exe"
  VERBATIM)
add_custom_target(windows_installer ALL DEPENDS "${NESTORA_INSTALLER}")
