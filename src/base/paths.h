// Lexical path handling: no file system look-ups, no symbolic links followed.
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// The ordinary join: one "/" between the parts unless the first ends with one;
// an absolute second part replaces the first.
std::string path_join(std::string_view base, std::string_view part);

// Absolute and lexically normal: joined onto the working directory when relative
// (left relative if that can't be read), "." dropped, ".." removing the last kept part.
std::string normalize_path(std::string_view path);

// `normalize_path` of base joined with value; an absolute value replaces the base.
std::string resolve_path(std::string_view base, std::string_view value);

// Absolute without touching the file system: joined onto the working directory
// when relative, "." dropped, ".." kept. Empty when the working directory can't be read.
std::string absolute_path(std::string_view path);

// The path without its last component; "" when it has only one.
std::string parent_path(std::string_view path);

}  // namespace kavro
