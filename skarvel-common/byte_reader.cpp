#include "skarvel-common/byte_reader.h"

#include <fmt/format.h>

namespace skarvel {

SkarvelError ByteReader::eof(size_t wanted) const {
  return SkarvelError::unexpected_eof(
      fmt::format("unexpected end of data: {} bytes wanted at offset {}, {} left", wanted, pos_, remaining()));
}

}  // namespace skarvel
