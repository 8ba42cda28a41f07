// The FST's errors, as the engine's error values: bytes that are not an FST
// (or not one this reader knows), node bytes that lead outside the FST, and
// keys given to the builder out of order. The writer's own errors pass
// through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "skarvel-common/error.h"

namespace skarvel::fst {

// IoError InvalidData: a version this reader doesn't know.
SkarvelError version_mismatch(uint64_t expected, uint64_t got);
// IoError InvalidData: not an encoded FST.
SkarvelError format_error();
// IoError InvalidData: node bytes that lead outside the FST.
SkarvelError damaged_node(uint64_t address, const char* what);
// IoError InvalidInput: a key inserted twice.
SkarvelError duplicate_key(std::string_view key);
// IoError InvalidInput: a key below the one inserted before it.
SkarvelError out_of_order_key(std::string_view previous, std::string_view got);

// A key as the messages show it: as text when it is UTF-8, else its byte
// values, "[104, 255]".
std::string format_key(std::string_view key);

}  // namespace skarvel::fst
