# The Windows installer (packaging/windows/installer.nsi), built with makensis when it is
# installed: installer/payload/ is staged from the build (the shell, the supervisor beside it,
# the WebView2 loader and its licence and notice files from the dependency prefix, when it
# has them), then packed into installer/zav-nestora-<version>-setup.exe.
#
# NESTORA_CODESIGN: the release is signed with Authenticode (packaging/windows/codesign, with
# osslsigncode): the shell in the payload before it is packed, the supervisor too when it is the
# build's own stand-in (one given in NESTORA_SUPERVISOR_EXE ships as it came, as does the
# WebView2 loader, which Microsoft signed), every uninstaller the installer writes, and the
# installer. The certificate, its password and the time-stamp server come from the environment
# of the build (NESTORA_CODESIGN_PKCS12, NESTORA_CODESIGN_PASSWORD,
# NESTORA_CODESIGN_TIMESTAMP_URL), never from the cache; without a time-stamp server the
# signing time is SOURCE_DATE_EPOCH.
option(NESTORA_CODESIGN "Sign the Windows installer and the programs it carries (Authenticode)" OFF)
find_program(NESTORA_MAKENSIS makensis)
if(NOT NESTORA_MAKENSIS)
  if(NESTORA_CODESIGN)
    message(FATAL_ERROR "NESTORA_CODESIGN signs the Windows installer, which needs makensis (Debian package nsis)")
  endif()
  message(STATUS "nestora: makensis not found, no Windows installer (Debian package nsis)")
  return()
endif()
set(NESTORA_INSTALLER_DIR "${CMAKE_BINARY_DIR}/installer")
set(codesign "")
set(makensis_codesign "")
set(codesign_depends "")
if(NESTORA_CODESIGN)
  find_program(NESTORA_OSSLSIGNCODE osslsigncode)
  if(NOT NESTORA_OSSLSIGNCODE)
    message(FATAL_ERROR "NESTORA_CODESIGN needs osslsigncode (Debian package osslsigncode)")
  endif()
  set(codesign_script "${PROJECT_SOURCE_DIR}/packaging/windows/codesign")
  set(codesign ${CMAKE_COMMAND} -E env "OSSLSIGNCODE=${NESTORA_OSSLSIGNCODE}" "${codesign_script}")
  # makensis signs through the same script; should a signing fail, the uninstaller it leaves
  # in its temporary folder stays in the build tree.
  set(makensis_codesign ${CMAKE_COMMAND} -E env "OSSLSIGNCODE=${NESTORA_OSSLSIGNCODE}"
    "TMPDIR=${NESTORA_INSTALLER_DIR}")
  set(codesign_depends "${codesign_script}")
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

set(NESTORA_INSTALLER_PAYLOAD "${NESTORA_INSTALLER_DIR}/payload")
set(NESTORA_INSTALLER "${NESTORA_INSTALLER_DIR}/zav-nestora-${NESTORA_VERSION}-setup.exe")

set(stage_signed "")
set(makensis_defines "-DOUTFILE=${NESTORA_INSTALLER}")
set(publish "")
if(NESTORA_CODESIGN)
  # An installer of an earlier run must not outlive a run that fails to sign.
  list(APPEND stage_signed COMMAND ${CMAKE_COMMAND} -E rm -f "${NESTORA_INSTALLER}")
  list(APPEND stage_signed COMMAND ${codesign} "${NESTORA_INSTALLER_PAYLOAD}/nestora-desktop.exe")
  if(NOT NESTORA_SUPERVISOR_EXE)
    list(APPEND stage_signed COMMAND ${codesign} "${NESTORA_INSTALLER_PAYLOAD}/zav-nestora.exe")
  endif()
  # makensis signs the installer after writing it: under a name of its own until then, so that
  # a signing that fails leaves no unsigned installer under the published name.
  set(unsigned_installer "${NESTORA_INSTALLER_DIR}/zav-nestora-${NESTORA_VERSION}-setup.unsigned.exe")
  set(makensis_defines "-DOUTFILE=${unsigned_installer}" "-DCODESIGN=${codesign_script}")
  set(publish COMMAND ${CMAKE_COMMAND} -E rename "${unsigned_installer}" "${NESTORA_INSTALLER}")
endif()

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
  ${stage_signed}
  COMMAND ${makensis_codesign} "${NESTORA_MAKENSIS}" -V2 -DVERSION=${NESTORA_VERSION}
    "-DPAYLOAD=${NESTORA_INSTALLER_PAYLOAD}" ${makensis_defines} "${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi"
  ${publish}
  DEPENDS nestora-desktop ${supervisor_depends} "${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi" "${PROJECT_SOURCE_DIR}/packaging/windows/webview2.nsh"
    ${optional_depends} ${codesign_depends}
  COMMENT "Windows installer zav-nestora-${NESTORA_VERSION}-setup.exe"
  VERBATIM)
add_custom_target(windows_installer ALL DEPENDS "${NESTORA_INSTALLER}")
