# Writes a C++ source that holds a file's bytes as an array, run at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<function name> -P EmbedFile.cmake
# The source defines `std::span<const std::uint8_t> SYMBOL()`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by resources/EmbedFile.cmake; do not edit.
#include \"resources/BuiltInResources.h\"

namespace {
alignas(16) const std::uint8_t kBytes[${byteCount}] = {
    ${bytes}
};
} // namespace

std::span<const std::uint8_t> ${SYMBOL}()
{
    return {kBytes, sizeof(kBytes)};
}
")
# Replaced only when the bytes changed, so an unchanged file rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
