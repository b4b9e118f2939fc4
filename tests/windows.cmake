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
list(APPEND platform_win_sources platform/http_test.cpp)  # the portable HTTP tests, on WinHTTP
nestora_wine_test(test_platform_win SOURCES ${platform_win_sources})

# Small programs the process tests start as real children; they sit beside the test program.
file(GLOB win_helper_sources CONFIGURE_DEPENDS platform/windows/helpers/*.cpp)
foreach(src ${win_helper_sources})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_options(${name} PRIVATE -municode)  # wmain
  target_link_libraries(${name} PRIVATE nestora_platform nestora_warnings)
  add_dependencies(test_platform_win ${name})
endforeach()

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
