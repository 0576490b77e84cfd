# Writes every WGSL file of SHADER_DIR into OUT, one C++ source of raw string
# literals looked up by file name. A file that no source of NAME_SOURCES ("|"
# separated) names as "<file>.wgsl" fails the build: nothing ships unused.
# A line "// @include <name>.wgsli" is replaced by the text of that shared part,
# which lives in SHADER_DIR/parts.
file(GLOB files RELATIVE "${SHADER_DIR}" "${SHADER_DIR}/*.wgsl")
list(SORT files)
string(REPLACE "|" ";" name_sources "${NAME_SOURCES}")
set(names "")
foreach(src IN LISTS name_sources)
  file(READ "${src}" text)
  string(APPEND names "${text}")
endforeach()
set(rows "")
foreach(f IN LISTS files)
  string(FIND "${names}" "\"${f}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${f}: no registry row or internal GPU variant names this WGSL file")
  endif()
  file(READ "${SHADER_DIR}/${f}" text)
  string(REGEX MATCHALL "// @include [A-Za-z0-9_]+\\.wgsli" includes "${text}")
  foreach(line IN LISTS includes)
    string(REPLACE "// @include " "" part "${line}")
    if(NOT EXISTS "${SHADER_DIR}/parts/${part}")
      message(FATAL_ERROR "${f}: includes ${part}, which does not exist")
    endif()
    file(READ "${SHADER_DIR}/parts/${part}" body)
    string(REPLACE "${line}" "${body}" text "${text}")
  endforeach()
  string(FIND "${text}" ")zv_wgsl\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f}: contains the raw-string delimiter )zv_wgsl\"")
  endif()
  string(APPEND rows "    {\"${f}\", R\"zv_wgsl(${text})zv_wgsl\"},\n")
endforeach()
set(source "// Generated from compute/pool_gpu/shaders/*.wgsl by cmake/embed_wgsl.cmake; do not edit.
#include \"compute/pool_gpu/shaders/shaders.hpp\"

namespace zarvel::compute::pool_gpu {

namespace {
// The last row only ends the table.
constexpr EmbeddedShader ROWS[] = {
${rows}    {{}, {}},
};
}  // namespace

std::span<const EmbeddedShader> embedded_shaders() noexcept { return std::span(ROWS).first(std::size(ROWS) - 1); }

}  // namespace zarvel::compute::pool_gpu
")
# Rewritten only when the text changes, so an untouched shader set recompiles nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${source}" @ONLY)
