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
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE nestora_test_support GTest::gtest_main nestora_warnings)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 240)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS windows)
endfunction()

nestora_wine_test(test_core SOURCES core/base64_test.cpp core/json_strict_test.cpp core/text_test.cpp)

# End to end: the shell program with the supervisor stand-in beside it, on the console.
nestora_wine_test(test_e2e_win SOURCES e2e/windows/console_shell_win_test.cpp DEPENDS nestora-desktop zav-nestora
  TIMEOUT 240)
