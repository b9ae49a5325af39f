# Writes the build identity source: version, first 8 hex digits of the commit, build date.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=8 HEAD
  OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR COMMIT STREQUAL "")
  set(COMMIT "00000000")
endif()
string(TIMESTAMP DATE "%Y-%m-%d" UTC)
set(CONTENT "// Generated at build time; do not edit.
namespace vantro::version::stamped {
extern const char* const kVersion;
extern const char* const kCommitHash;
extern const char* const kBuildDate;
const char* const kVersion = \"${VERSION}\";
const char* const kCommitHash = \"${COMMIT}\";
const char* const kBuildDate = \"${DATE}\";
}  // namespace vantro::version::stamped
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} OLD)
endif()
if(NOT "${OLD}" STREQUAL "${CONTENT}")
  file(WRITE ${OUTPUT} "${CONTENT}")
endif()
