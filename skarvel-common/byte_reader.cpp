/*
 * Builds the errors of the checked reads; neither function moves the position, so the offset shown
 * is where the failed read began.
 */
#include "skarvel-common/byte_reader.h"

#include <fmt/format.h>

namespace skarvel {

SkarvelError ByteReader::eof(size_t wanted) const {
  return SkarvelError::unexpected_eof(
      fmt::format("unexpected end of data: {} bytes wanted at offset {}, {} left", wanted, pos_, remaining()));
}

SkarvelError ByteReader::too_wide(size_t width) {
  return SkarvelError::invalid_data(fmt::format("an integer of {} bytes, over the 8 of a u64", width));
}

}  // namespace skarvel
