# Build information fixed into the binary: version, source revision, build number, build time.

set(MIVRA_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${MIVRA_BUILD_NUMBER}")

execute_process(COMMAND git rev-parse HEAD
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE MIVRA_COMMIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _git_status ERROR_QUIET)
if(NOT _git_status EQUAL 0 OR NOT MIVRA_COMMIT_HASH MATCHES "^[0-9a-f]+$")
  set(MIVRA_COMMIT_HASH "0000000000000000000000000000000000000000")
endif()

# ISO 8601 with milliseconds and zone offset, e.g. 2026-12-15T04:44:07.123+0000.
execute_process(COMMAND date "+%Y-%m-%dT%H:%M:%S.%3N%z"
                OUTPUT_VARIABLE MIVRA_BUILD_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)

configure_file(${PROJECT_SOURCE_DIR}/src/core/build_values.h.in
               ${PROJECT_BINARY_DIR}/generated/core/build_values.h @ONLY)

# The same information under the next build number, for installer_next (src/CMakeLists.txt): a newer
# program that tests can offer on an update channel.
block(PROPAGATE MIVRA_NEXT_VERSION)
  math(EXPR MIVRA_BUILD_NUMBER "${MIVRA_BUILD_NUMBER} + 1")
  set(MIVRA_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${MIVRA_BUILD_NUMBER}")
  set(MIVRA_NEXT_VERSION "${MIVRA_VERSION}")
  configure_file(${PROJECT_SOURCE_DIR}/src/core/build_values.h.in
                 ${PROJECT_BINARY_DIR}/generated-next/core/build_values.h @ONLY)
endblock()
