# Writes the bytes of IN into OUT as the C++ array NAME (namespace zarvel::_core),
# with a function `<NAME>()` returning them as a span.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR count "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
# Lines of 24 bytes keep the file readable in a diff tool.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " body "${body}")
set(source "// Generated from ${IN} by python/cmake/embed_bytes.cmake; do not edit.
#include <cstdint>
#include <span>

namespace zarvel::_core {

namespace {
const std::uint8_t DATA[${count}] = {
    ${body}
};
}  // namespace

std::span<const std::uint8_t> ${NAME}() noexcept { return DATA; }

}  // namespace zarvel::_core
")
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${source}" @ONLY)
