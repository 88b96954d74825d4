# Writes a C++ source that holds the bytes of one file, for a program that carries that
# file inside itself. Run as a script: cmake -DINPUT=<file> -DOUTPUT=<source>
#   -DFUNCTION=<qualified name> -DHEADER=<include> -P EmbedBytes.cmake
# The function returns the bytes as a std::span<const unsigned char>.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" qualified "${FUNCTION}")
set(namespace "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
set(content "// Generated from ${INPUT}; do not edit.
#include \"${HEADER}\"

namespace ${namespace} {

namespace {
alignas(16) const unsigned char embedded_bytes[${size}] = {
${bytes}
};
}  // namespace

std::span<const unsigned char> ${name}() { return {embedded_bytes, sizeof embedded_bytes}; }

}  // namespace ${namespace}
")
file(WRITE "${OUTPUT}.new" "${content}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
