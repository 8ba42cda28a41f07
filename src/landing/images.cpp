/*
 * Pairs each embedded image with its URL path and content type in one fixed table.
 */
#include "landing/images.h"

#include <array>

namespace kavro::embedded {
std::string_view favicon_ico();
std::string_view icon_png();
std::string_view banner_jpg();
std::string_view og_jpg();
}  // namespace kavro::embedded

namespace kavro {

std::span<const StaticImage> static_images() {
  // Static, so the returned span stays valid after the call; built on first use.
  static const std::array<StaticImage, 4> images = {{
      {"/favicon.ico", "image/x-icon", embedded::favicon_ico()},
      {"/icon.png", "image/png", embedded::icon_png()},
      {"/banner.jpg", "image/jpeg", embedded::banner_jpg()},
      {"/og.jpg", "image/jpeg", embedded::og_jpg()},
  }};
  return images;
}

}  // namespace kavro
