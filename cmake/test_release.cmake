# A build with tests trusts a key pair of its own and reads its releases from a host on
# loopback, so the end-to-end update tests can publish a signed newer release of this program
# and let the build's own binaries, as the old version, update themselves to it. The key
# pair lives in the release folder only (never in the tree); a build without tests keeps the
# settings it was configured with.
set(NESTORA_TEST_RELEASE_DIR "${CMAKE_BINARY_DIR}/test-release" CACHE PATH
  "Folder of the update tests' key pair, newer build and release site (builds may share it)")
# The update tests serve their release host on a free port and hand its address to the shells
# in NESTORA_TEST_RELEASE_MANIFEST_URL (NESTORA_TEST_ENDPOINTS). Without it, a test build looks
# on loopback port 1, where nothing listens, so it never reaches a real release host; the test
# release's manifest names its files under the same address, and the tests serve them from theirs.
set(NESTORA_TEST_RELEASE_BASE_URL "http://127.0.0.1:1")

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
set(NESTORA_RELEASE_MANIFEST_URL "${NESTORA_TEST_RELEASE_BASE_URL}/latest.json")
