// Whole-file writes of the TLS state files, which hold keys.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::tls {

// Writes `bytes` through a fresh sibling temp file (the name's extension
// replaced by "tmp", else ".tmp" appended), made 0600 and synced, then renamed
// over `path`; missing parents are made 0700. The system's error, no message
// of its own.
Status write_file_atomically(const std::string& path, std::string_view bytes);

// The temp sibling write_file_atomically goes through.
std::string temp_path_for(const std::string& path);

}  // namespace kavro::tls
