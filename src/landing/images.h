// The four images served beside the landing page, built into the program
// from src/landing/images/ (made by scripts/make_images.py).
#pragma once

#include <span>
#include <string_view>

namespace kavro {

struct StaticImage {
  std::string_view path;          // "/favicon.ico"
  std::string_view content_type;  // "image/x-icon"
  std::string_view bytes;
};

// "/favicon.ico", "/icon.png", "/banner.jpg", "/og.jpg", in that order.
std::span<const StaticImage> static_images();

}  // namespace kavro
