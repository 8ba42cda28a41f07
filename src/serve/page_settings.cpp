/*
 * Copies the settings that the landing pages show into a PageSettings, so that rendering needs no
 * Config.
 */
#include "serve/page_settings.h"

#include "cli/cli.h"

namespace kavro {

namespace {

// Builtin leaves the switch and gets a default-made PageImage, as would a kind outside the enum; a
// URL is carried along only for Url.
PageImage page_image(const ImageSetting& setting) {
  switch (setting.kind) {
    case ImageSetting::Kind::Off:
      return {PageImage::Kind::off, ""};
    case ImageSetting::Kind::Url:
      return {PageImage::Kind::url, setting.url};
    case ImageSetting::Kind::Builtin:
      break;
  }
  return {};
}

}  // namespace

PageSettings page_settings(const Config& c) {
  PageSettings s;
  s.name = c.name;
  s.description = c.description;
  s.pubkey = c.pubkey;
  s.contact = c.contact;
  s.software = c.software;
  s.icon = page_image(c.icon);
  s.banner = page_image(c.banner);
  s.search = c.search;
  s.negentropy = c.negentropy;
  s.max_message_size = c.max_message_size;
  s.max_subscriptions = c.max_subscriptions;
  s.max_filters = c.max_filters;
  s.max_subid_length = c.max_subid_length;
  s.max_limit = c.max_limit;
  s.default_limit = c.default_limit;
  s.max_future_seconds = c.max_future_seconds;
  s.max_filter_values = c.max_filter_values;
  // These last two come from the program's constants, so a configured `software` changes neither.
  s.version = cli::kVersion;
  s.source_url = std::string(kDefaultSoftware);
  return s;
}

}  // namespace kavro
