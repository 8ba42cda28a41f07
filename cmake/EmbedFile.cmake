# kavro_embed_file(OUT <file.cpp> FUNCTION <qualified name> FILE <path> SHA256 <hex> WHAT <text> [HINT <text>])
# checks the file's SHA-256 at configure time, failing with a message that names
# the file and its folder (and the hint, when given), and writes a C++ source defining
# `std::string_view <qualified name>()` with the file's bytes. The source is only
# rewritten when its input changes, so a reconfigure stays quick and rebuilds nothing.
function(kavro_embed_file)
  cmake_parse_arguments(E "" "OUT;FUNCTION;FILE;SHA256;WHAT;HINT" "" ${ARGN})
  set(hint "")
  if(E_HINT)
    set(hint "; ${E_HINT}")
  endif()
  get_filename_component(dir "${E_FILE}" DIRECTORY)
  if(NOT EXISTS "${E_FILE}")
    message(FATAL_ERROR "${E_WHAT}: ${E_FILE} is missing (the folder ${dir}${hint})")
  endif()
  file(SHA256 "${E_FILE}" sha)
  if(NOT sha STREQUAL E_SHA256)
    message(FATAL_ERROR "${E_WHAT}: ${E_FILE} in ${dir} has SHA-256 ${sha}, not ${E_SHA256}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${E_FILE}")
  # The file's name and hash only: its folder's absolute path would make each
  # clone's generated source differ from the others' in the compiler cache.
  get_filename_component(name "${E_FILE}" NAME)
  set(stamp "// Generated at configure time from ${name} (SHA-256 ${sha}) by cmake/EmbedFile.cmake.")
  if(EXISTS "${E_OUT}")
    file(STRINGS "${E_OUT}" first LIMIT_COUNT 1)
    if(first STREQUAL stamp)
      return()
    endif()
  endif()
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${E_FUNCTION}")
  set(ns "${CMAKE_MATCH_1}")
  set(fn "${CMAKE_MATCH_2}")
  file(READ "${E_FILE}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(WRITE "${E_OUT}.tmp" "${stamp}
#include <string_view>

namespace ${ns} {
namespace {
const unsigned char kBytes[] = {${bytes}};
}  // namespace
std::string_view ${fn}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }
}  // namespace ${ns}
")
  file(RENAME "${E_OUT}.tmp" "${E_OUT}")
endfunction()
