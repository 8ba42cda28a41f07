// The relay's two texts for "/": the relay information document (JSON) and
// the landing page (HTML with its stylesheet and scripts inline), rendered
// once at start and shared read-only by every request; and the text helpers
// they are made with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

struct RelayKey;

// The icon or banner: the relay's own image, an http(s) URL, or none.
struct PageImage {
  enum class Kind { builtin, off, url };
  Kind kind = Kind::builtin;
  std::string url;  // with Kind::url
};

// What the pages show of the settings.
struct PageSettings {
  std::string name;
  std::string description;
  std::optional<std::string> pubkey;  // the operator's key
  std::optional<std::string> contact;
  std::optional<std::string> software;
  PageImage icon;
  PageImage banner;
  bool search = true;
  bool negentropy = true;
  uint64_t max_message_size = 0;
  uint64_t max_subscriptions = 0;
  uint64_t max_filters = 0;
  uint64_t max_subid_length = 0;
  uint64_t max_limit = 0;
  uint64_t default_limit = 0;
  uint64_t max_future_seconds = 0;
  uint64_t max_filter_values = 0;
  // The program's version, and its source repository (the footer's link).
  std::string version;
  std::string source_url;
};

struct RelayPages {
  std::shared_ptr<const std::string> information;  // compact JSON
  std::shared_ptr<const std::string> landing;      // UTF-8 HTML
};

// `relay_url`: the WebSocket URL clients reach this listener under;
// `public_url`: the http(s) base its pages and images are reachable under.
// Cannot fail: values that can't be used are left out of the page.
RelayPages render_pages(const PageSettings& settings, const RelayKey& key, std::string_view relay_url,
                        std::string_view public_url);

// The origin of `base` (scheme and authority; its path, query and fragment
// dropped) followed by `path`.
std::string absolute_url(std::string_view base, std::string_view path);

// The text made safe for element content and quoted attribute values.
std::string escape_html(std::string_view text);

// The text trimmed of white space, when it is an http(s) URL without white
// space inside, escaped for an attribute; none otherwise.
std::optional<std::string> safe_http_url(std::string_view text);

// Whether the text holds Unicode white space or any of "@", ":" and "/".
bool has_space_or_separator(std::string_view text);

// "local@domain.tld"-shaped: one "@", non-empty parts without separators, and
// a dot inside the domain part.
bool looks_like_email(std::string_view text);

// The key as a bech32 "npub1..." text (63 characters).
std::string npub_encode(const std::array<uint8_t, 32>& key);

}  // namespace kavro
