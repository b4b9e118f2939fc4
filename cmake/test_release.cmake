# A build with tests trusts a key pair of its own and reads its releases from a host on
# loopback, so the end-to-end update tests can publish a signed newer release of this program
# and let the build's own binaries, as the old version, update themselves to it. The key
# pair lives in the release folder only (never in the tree); a build without tests keeps the
# settings it was configured with.
set(NESTORA_TEST_RELEASE_DIR "${CMAKE_BINARY_DIR}/test-release" CACHE PATH
  "Folder of the update tests' key pair, newer build and release site (builds may share it)")
set(NESTORA_TEST_RELEASE_PORT "8796" CACHE STRING "Loopback port of the update tests' release host")

if(NOT NESTORA_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "NESTORA_VERSION=${NESTORA_VERSION}: the update tests need MAJOR.MINOR.PATCH")
endif()
math(EXPR _next_patch "${CMAKE_MATCH_3} + 1")
set(NESTORA_TEST_RELEASE_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${_next_patch}")

find_program(NESTORA_MINISIGN minisign)
if(NOT NESTORA_MINISIGN)
  message(FATAL_ERROR "the tests need the minisign command (scripts/deps installs it)")
endif()
execute_process(
  COMMAND "${PROJECT_SOURCE_DIR}/tools/dev-release/dev-release" keygen "${NESTORA_TEST_RELEASE_DIR}"
  OUTPUT_VARIABLE _test_pubkey OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _keygen_rc)
if(NOT _keygen_rc EQUAL 0 OR _test_pubkey STREQUAL "")
  message(FATAL_ERROR "could not make the update tests' key pair in ${NESTORA_TEST_RELEASE_DIR}")
endif()

# Normal variables over the cache entries: build_settings.h takes these.
set(NESTORA_UPDATE_PUBKEY "${_test_pubkey}")
set(NESTORA_RELEASE_MANIFEST_URL "http://127.0.0.1:${NESTORA_TEST_RELEASE_PORT}/latest.json")
