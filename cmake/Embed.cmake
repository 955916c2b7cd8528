# ct_embed_file(target name file): compiles the bytes of `file` into `target` as
# `std::string_view ct::embedded::name()`. The bytes are written as a number array, so no
# content can end the literal early. Changing the file re-runs the configuration.
function(ct_embed_file target name file)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated from ${file}; do not edit.
#include <string_view>

namespace ct::embedded {
namespace {
constexpr char kBytes[] = {${bytes} '\\0'};
}  // namespace
std::string_view ${name}() { return {kBytes, ${size}}; }
}  // namespace ct::embedded
" @ONLY)
  target_sources(${target} PRIVATE ${out})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()
