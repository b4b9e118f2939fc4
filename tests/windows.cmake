# Tests of the Windows build. They run under Wine (scripts/test-windows makes a fresh prefix
# for them); CMake puts the Wine loader in front of every command through the toolchain's
# CMAKE_CROSSCOMPILING_EMULATOR. One test per test program: a Wine start costs 0.3–0.7 s,
# too much to pay per case.
#
# Paths handed to the programs are Wine's view of the build tree: drive Z: is the root.
set(win_bin_dir "Z:${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")

file(GLOB support_sources CONFIGURE_DEPENDS support/*.cpp)
list(FILTER support_sources EXCLUDE REGEX "/child_process\\.cpp$")  # POSIX process fixtures
add_library(nestora_test_support STATIC ${support_sources})
target_include_directories(nestora_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(nestora_test_support PUBLIC nestora_shell GTest::gtest GTest::gmock PkgConfig::HTTPLIB)
target_compile_definitions(nestora_test_support PUBLIC
  NESTORA_TEST_BIN_DIR="${win_bin_dir}"
  NESTORA_TEST_SOURCE_DIR="Z:${PROJECT_SOURCE_DIR}")

function(nestora_wine_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPENDS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE nestora_test_support GTest::gtest_main nestora_warnings)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 240)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 ${T_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS windows)
endfunction()

# The portable unit tests: the same sources as the Linux build's programs. Cases that check a
# POSIX matter or start a POSIX helper program are left out of the Windows build in the
# sources themselves (#ifndef _WIN32), each with its reason.
foreach(area core update actions)
  file(GLOB area_sources CONFIGURE_DEPENDS ${area}/*_test.cpp)
  nestora_wine_test(test_${area} SOURCES ${area_sources})
endforeach()

# The Windows OS layer, its child processes and its HTTP client.
file(GLOB platform_win_sources CONFIGURE_DEPENDS platform/windows/*_test.cpp)
# The portable HTTP tests, on WinHTTP, and the web views' codecs.
list(APPEND platform_win_sources platform/http_test.cpp platform/webview_codec_test.cpp)
# The console's screen needs a display under Wine: the GUI test below runs those cases.
nestora_wine_test(test_platform_win SOURCES ${platform_win_sources} ARGS --gtest_filter=-WinConsoleScreen.*)

# Small programs the process tests start as real children; they sit beside the test program.
file(GLOB win_helper_sources CONFIGURE_DEPENDS platform/windows/helpers/*.cpp)
foreach(src ${win_helper_sources})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_options(${name} PRIVATE -municode)  # wmain
  target_link_libraries(${name} PRIVATE nestora_platform nestora_warnings)
  add_dependencies(test_platform_win ${name})
endforeach()
# The stand-in for the shell that the installer starts is a GUI program, as the shell is.
set_target_properties(installer_shell PROPERTIES WIN32_EXECUTABLE TRUE)

# End to end: the shell program with the supervisor stand-in beside it, on the console.
nestora_wine_test(test_e2e_win SOURCES e2e/windows/console_shell_win_test.cpp DEPENDS nestora-desktop zav-nestora
  TIMEOUT 240)

if(NESTORA_WITH_WIN32)
  # The Win32 desktop's loop and clipboard; the WebView2 window: its rules without a runtime,
  # and open() where WebView2 cannot run (Wine has no runtime) with the loader copied beside the
  # test program, and in a copy without it.
  set(webview2_test_depends "")
  if(TARGET nestora_webview2_loader)
    set(webview2_test_depends nestora_webview2_loader)
  endif()
  file(GLOB win32_sources CONFIGURE_DEPENDS platform/win32/*_test.cpp)
  # The desktop's own cases need a display: the GUI test below runs them in its X session.
  nestora_wine_test(test_win32 SOURCES ${win32_sources} DEPENDS ${webview2_test_depends}
    ARGS --gtest_filter=-Win32Desktop.*)
endif()

# The WebView2 window's COM chain, run against a stand-in runtime: a WebView2Loader.dll of the
# tests' own (platform/win32/standin) in a folder of its own with its test program, where the
# window looks for the loader. The stand-in is test code only: no install() rule and no place in
# the installer's payload, which takes the real loader from the dependency prefix.
if(NESTORA_WITH_WIN32 AND EXISTS ${NESTORA_WINDOWS_DEPS}/include/WebView2.h)
  find_program(NESTORA_PYTHON3 python3 REQUIRED)
  set(standin_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/webview2-standin)
  set(standin_generated ${CMAKE_CURRENT_BINARY_DIR}/webview2-standin)
  set(standin_src ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/standin)
  add_custom_command(OUTPUT ${standin_generated}/webview2_not_implemented.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${standin_generated}
    COMMAND ${NESTORA_PYTHON3} ${standin_src}/not_implemented.py ${NESTORA_WINDOWS_DEPS}/include/WebView2.h
      ${standin_generated}/webview2_not_implemented.h
      ICoreWebView2Environment ICoreWebView2Controller ICoreWebView2 ICoreWebView2Settings3
      ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse ICoreWebView2WebResourceRequestedEventArgs
      ICoreWebView2NavigationStartingEventArgs ICoreWebView2NewWindowRequestedEventArgs
      ICoreWebView2WebMessageReceivedEventArgs ICoreWebView2ProcessFailedEventArgs
    DEPENDS ${standin_src}/not_implemented.py ${NESTORA_WINDOWS_DEPS}/include/WebView2.h
    COMMENT "The stand-in WebView2 runtime's E_NOTIMPL methods"
    VERBATIM)
  add_library(webview2_standin SHARED ${standin_src}/standin.cpp ${standin_generated}/webview2_not_implemented.h)
  set_target_properties(webview2_standin PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${standin_dir} ARCHIVE_OUTPUT_DIRECTORY ${standin_generated})
  target_include_directories(webview2_standin PRIVATE ${standin_generated})
  target_include_directories(webview2_standin SYSTEM PRIVATE ${NESTORA_WINDOWS_DEPS}/include)
  # Nothing but system DLLs beside it.
  target_link_options(webview2_standin PRIVATE -static -static-libgcc -static-libstdc++)
  target_link_libraries(webview2_standin PRIVATE ole32 nestora_warnings)

  # Only the cases that need no window here; the GUI test below runs the others on its display.
  nestora_wine_test(test_webview2_standin SOURCES platform/win32/standin/webview2_standin_test.cpp
    ARGS --gtest_filter=StandInLoader.*)
  set_target_properties(test_webview2_standin PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${standin_dir})
  # The shell's application manifest, so the window meets the DPI (per monitor) the shell's does.
  file(WRITE ${standin_generated}/manifest.rc "1 24 \"${CMAKE_BINARY_DIR}/generated/nestora-desktop.manifest\"\n")
  target_sources(test_webview2_standin PRIVATE ${standin_generated}/manifest.rc)
  target_include_directories(test_webview2_standin PRIVATE ${standin_src})
  target_link_libraries(test_webview2_standin PRIVATE webview2_standin)
endif()

# The Win32 desktop on a private X server under Wine: the tray icon, its menu, a dialog, a
# restarted taskbar, the missing web-view runtime, quit and sign-out. Its own Wine prefix (the
# notification area belongs to the display a prefix first started with); screenshots land in
# artifacts/gui-windows.
if(NESTORA_WITH_WIN32)
  find_program(NESTORA_PYTHON3 python3 REQUIRED)
  add_test(NAME gui_wine_desktop
    COMMAND ${NESTORA_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/gui/wine_desktop_test.py ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
      ${CMAKE_BINARY_DIR}/artifacts/gui-windows)
  set_tests_properties(gui_wine_desktop PROPERTIES TIMEOUT 420 LABELS "windows;gui")
endif()

# The installer the build makes (cmake/windows_installer.cmake), under Wine in a prefix of its
# own: install, the wait on a running shell, locked files, /RUN, uninstall. About 90 s, 30 of
# them the installer's wait on a shell that does not quit.
if(TARGET windows_installer)
  add_test(NAME windows_installer
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/windows_installer_test.sh "${NESTORA_INSTALLER_PAYLOAD}"
      $<TARGET_FILE:installer_hold> "${NESTORA_INSTALLER}")
  set_tests_properties(windows_installer PROPERTIES TIMEOUT 600 LABELS "windows;package"
    ENVIRONMENT "NESTORA_VERSION=${NESTORA_VERSION}")
endif()

# The installer's WebView2 Runtime check, compiled into a small probe and run under Wine
# against the EdgeUpdate keys present and absent, per machine and per user. About 10 s.
if(TARGET windows_installer)
  add_test(NAME windows_installer_webview2
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/webview2_detect_test.sh)
  set_tests_properties(windows_installer_webview2 PROPERTIES TIMEOUT 300 LABELS "windows;package")
endif()

# The Authenticode signing of a release (NESTORA_CODESIGN, packaging/windows/codesign) and
# its check (package/authenticode_check.sh), with a throwaway certificate, on the build's
# payload: reproducible signatures, the reasons it refuses, installers the check must fail.
# About 30 s, most of it Wine.
find_program(NESTORA_OSSLSIGNCODE osslsigncode)
if(TARGET windows_installer AND NESTORA_OSSLSIGNCODE)
  add_test(NAME windows_codesign
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/codesign_test.sh "${NESTORA_INSTALLER_PAYLOAD}")
  set_tests_properties(windows_codesign PROPERTIES TIMEOUT 300 LABELS "windows;package"
    ENVIRONMENT "OSSLSIGNCODE=${NESTORA_OSSLSIGNCODE}")
elseif(TARGET windows_installer)
  message(STATUS "nestora: osslsigncode not found, no test of the signed release (Debian package osslsigncode)")
endif()

# ---- the self-update end to end: the build's installer puts the old version in a folder, and
# that shell updates itself from a release host on loopback to a newer release: this tree's
# shell built once more under the next version (only main.cpp compiles again), packed by
# makensis and signed with the build's test key (cmake/test_release.cmake). The shells of the
# test build read the release address from NESTORA_TEST_RELEASE_MANIFEST_URL, so the host can
# take any free port.
if(TARGET windows_installer)
  set(next_dir "${CMAKE_BINARY_DIR}/test-release-windows")
  set(next_payload "${next_dir}/payload")
  set(next_setup "${next_dir}/zav-nestora-${NESTORA_TEST_RELEASE_VERSION}-setup.exe")
  set(next_key "${NESTORA_TEST_RELEASE_DIR}/keys/release.key")
  add_executable(nestora-desktop-next ${PROJECT_SOURCE_DIR}/src/shell/main.cpp)
  target_link_libraries(nestora-desktop-next PRIVATE nestora_shell nestora_warnings)
  target_compile_definitions(nestora-desktop-next PRIVATE NESTORA_TEST_ENDPOINTS_FROM_ENV=1
    NESTORA_TEST_VERSION="${NESTORA_TEST_RELEASE_VERSION}")
  set_target_properties(nestora-desktop-next PROPERTIES OUTPUT_NAME nestora-desktop
    RUNTIME_OUTPUT_DIRECTORY "${next_payload}")
  add_custom_command(OUTPUT "${next_setup}" "${next_setup}.minisig" "${next_dir}/zav-nestora.exe.minisig"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:zav-nestora>" "${next_payload}/zav-nestora.exe"
    COMMAND "${NESTORA_MAKENSIS}" -V2 -DVERSION=${NESTORA_TEST_RELEASE_VERSION} "-DPAYLOAD=${next_payload}"
      "-DOUTFILE=${next_setup}" "${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi"
    COMMAND "${NESTORA_MINISIGN}" -S -s "${next_key}" -m "${next_setup}" -x "${next_setup}.minisig"
    COMMAND "${NESTORA_MINISIGN}" -S -s "${next_key}" -m "${next_payload}/zav-nestora.exe"
      -x "${next_dir}/zav-nestora.exe.minisig"
    DEPENDS nestora-desktop-next zav-nestora "${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi" "${PROJECT_SOURCE_DIR}/packaging/windows/webview2.nsh"
    COMMENT "Windows release ${NESTORA_TEST_RELEASE_VERSION} for the self-update test"
    VERBATIM)
  add_custom_target(test_release_windows DEPENDS "${next_setup}")
  nestora_wine_test(test_update_e2e_win SOURCES e2e/windows/self_update_win_test.cpp
    DEPENDS windows_installer test_release_windows TIMEOUT 480)
  target_compile_definitions(test_update_e2e_win PRIVATE
    NESTORA_TEST_OLD_SETUP="Z:${NESTORA_INSTALLER}"
    NESTORA_TEST_NEW_SETUP="Z:${next_setup}"
    NESTORA_TEST_NEW_PAYLOAD="Z:${next_payload}"
    NESTORA_TEST_NEW_SUPERVISOR_SIGNATURE="Z:${next_dir}/zav-nestora.exe.minisig"
    NESTORA_TEST_OLD_VERSION="${NESTORA_VERSION}"
    NESTORA_TEST_NEW_VERSION="${NESTORA_TEST_RELEASE_VERSION}")
  # Both start a shell, which holds the one running mutex of the Wine prefix and writes the
  # same log: one at a time.
  set_tests_properties(test_update_e2e_win test_e2e_win PROPERTIES RESOURCE_LOCK nestora_shell_of_the_prefix)
endif()
