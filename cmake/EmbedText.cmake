# Writes a C++ source that holds the bytes of the files INPUTS ("|" between
# their paths), joined in that order, and returns them from
# `std::string_view FUNCTION()` in NAMESPACE (declared in HEADER).
# Run as: cmake -DINPUTS=... -DOUTPUT=... -DHEADER=... -DNAMESPACE=... -DFUNCTION=... -P EmbedText.cmake
# Each file must end with a newline: a last line without one would run into
# the next file's first.
string(REPLACE "|" ";" inputs "${INPUTS}")
set(hex "")
foreach(input IN LISTS inputs)
  file(READ "${input}" part HEX)
  if(NOT part MATCHES "0a$")
    message(FATAL_ERROR "${input} does not end with a newline")
  endif()
  string(APPEND hex "${part}")
endforeach()
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUTS} at build time; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
constexpr char kBytes[${byte_count} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view ${FUNCTION}() { return {kBytes, ${byte_count}}; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
