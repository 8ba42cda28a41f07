/*
 * Builds the relay's JSON information document and its HTML landing page as two complete strings.
 * The JSON comes first, because making it also settles the icon and banner addresses that the HTML
 * then checks and reuses. Values from the settings are escaped once, on their way into a local
 * variable or a finished fragment, and the HTML is then joined from these without further
 * escaping. The helpers keep no state between calls, and the results are handed out as shared
 * constant strings.
 */
#include "landing/pages.h"

#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "json/json.h"
#include "key/relay_key.h"
#include "landing/page_assets.h"

namespace kavro {

namespace {

// The operator lookup asks the relay itself first, then a general relay and
// one that collects profiles; the operator link opens a web client's profile page.
constexpr std::string_view kGeneralRelay = "wss://relay.damus.io";
constexpr std::string_view kProfileRelay = "wss://purplepag.es";
constexpr std::string_view kProfileBase = "https://njump.me/";

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Exactly 32 bytes of hexadecimal text (either letter case).
std::optional<std::array<uint8_t, 32>> decode_key(std::string_view text) {
  std::array<uint8_t, 32> out{};
  if (!decode_hex(text, out, HexLetters::either)) return std::nullopt;
  return out;
}

// ---- bech32 (checksum constant 1) ----

constexpr std::string_view kBech32Alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder. Each step shifts out its top five bits, brings in the next 5-bit
// value, and lets each bit shifted out select one generator constant to fold back in.
uint32_t bech32_polymod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// Each value in `data5` must be below 32, as it indexes the alphabet. The checksum covers the
// prefix as high bits, a zero, then low bits: 'n' (110) gives 3 and later 14.
std::string bech32_encode(std::string_view hrp, const std::vector<uint8_t>& data5) {
  std::vector<uint8_t> values;
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) & 31);
  values.insert(values.end(), data5.begin(), data5.end());
  // Six zero values hold the place of the checksum while the remainder is computed.
  values.insert(values.end(), 6, 0);
  const uint32_t mod = bech32_polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t v : data5) out += kBech32Alphabet[v];
  // Cuts the 30-bit checksum into six characters, highest group first, with shifts of 25, 20, 15,
  // 10, 5 and 0.
  for (int i = 0; i < 6; ++i) out += kBech32Alphabet[(mod >> (5 * (5 - i))) & 31];
  return out;
}

// ---- the pieces of the page ----

void append_meta(std::string& out, std::string_view attr, std::string_view key, std::string_view content) {
  // Inserts `content` as it stands, so the caller must have escaped it for a quoted attribute.
  out += "\n  <meta ";
  out += attr;
  out += "=\"";
  out += key;
  out += "\" content=\"";
  out += content;
  out += "\">";
}

// The contact as the footer shows it.
std::string contact_html(const std::string& c) {
  const auto mailto = [](std::string_view address) {
    std::string e = escape_html(address);
    return "<a href=\"mailto:" + e + "\">" + e + "</a>";
  };
  // The remainder must look like an address to become a link; otherwise the whole contact, prefix
  // included, is shown as plain text.
  if (c.size() >= 7 && c.starts_with("mailto:")) {
    std::string_view rest = std::string_view(c).substr(7);
    return looks_like_email(rest) ? mailto(rest) : escape_html(c);
  }
  // The URL comes back already escaped, so it goes into both the attribute and the link text
  // unchanged.
  if (auto s = safe_http_url(c)) return "<a href=\"" + *s + "\" target=\"_blank\" rel=\"noopener\">" + *s + "</a>";
  if (looks_like_email(c)) return mailto(c);
  return escape_html(c);
}

std::string operator_html(const std::string& pubkey, std::string_view relay_url) {
  // A key that isn't 32 bytes of hex yields an empty string, which leaves the operator block out
  // of the page.
  auto key = decode_key(pubkey);
  if (!key) return {};
  const std::string npub = npub_encode(*key);
  std::string relays = "[";
  json::append_string(relays, relay_url);
  // For an onion address the list names this relay alone, so the page isn't given the two public
  // relays for the lookup.
  if (relay_url.find(".onion") == std::string_view::npos) {
    relays += ',';
    json::append_string(relays, kGeneralRelay);
    relays += ',';
    json::append_string(relays, kProfileRelay);
  }
  relays += ']';
  std::string out = "\n      <a class=\"op glass\" id=\"op\" href=\"";
  out += kProfileBase;
  out += npub;
  out += "\" target=\"_blank\" rel=\"noopener\" data-pubkey=\"";
  out += escape_html(pubkey);
  out += "\" data-relays=\"";
  // The JSON list is full of double quotes, which would end the attribute early if they weren't
  // escaped.
  out += escape_html(relays);
  out += "\">\n        <span class=\"avatar\"><img alt=\"\" referrerpolicy=\"no-referrer\" hidden></span>";
  out += "\n        <span class=\"op-text\"><span class=\"op-label\">Run by</span><span class=\"op-name\">";
  out += npub.substr(0, 12);
  out += "\u2026";
  out += npub.substr(npub.size() - 6);
  out += "</span></span>\n      </a>";
  return out;
}

std::string information_document(const PageSettings& s, const RelayKey& key, std::string_view public_url,
                                 std::optional<std::string>& icon, std::optional<std::string>& banner) {
  const auto image = [&](const PageImage& img, std::string_view own) -> std::optional<std::string> {
    switch (img.kind) {
      case PageImage::Kind::off:
        return std::nullopt;
      case PageImage::Kind::url:
        return img.url;
      case PageImage::Kind::builtin:
        break;
    }
    return absolute_url(public_url, own);
  };
  // Both are output parameters as well: they are written into the JSON below, and render_pages
  // uses them for the HTML.
  icon = image(s.icon, "/icon.png");
  banner = image(s.banner, "/banner.jpg");

  std::string out = "{\"name\":";
  json::append_string(out, s.name);
  out += ",\"description\":";
  json::append_string(out, s.description);
  out += ",\"supported_nips\":[1,9,11,40,42,45";
  // The optional numbers are added in place, which keeps the list in ascending order whichever
  // features are on.
  if (s.search) out += ",50";
  out += ",62,70";
  if (s.negentropy) out += ",77";
  out += "],\"version\":";
  json::append_string(out, s.version);
  const std::pair<std::string_view, uint64_t> limits[] = {
      {"max_message_length", s.max_message_size}, {"max_subscriptions", s.max_subscriptions},
      {"max_filters", s.max_filters},             {"max_subid_length", s.max_subid_length},
      {"max_limit", s.max_limit},                 {"default_limit", s.default_limit},
      {"created_at_upper_limit", s.max_future_seconds}, {"min_pow_difficulty", 0},
  };
  out += ",\"limitation\":{";
  bool first = true;
  for (auto& [name, value] : limits) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, name);
    out += ':';
    json::append_uint(out, value);
  }
  out += ",\"auth_required\":false,\"payment_required\":false,\"max_filter_values\":";
  json::append_uint(out, s.max_filter_values);
  out += '}';
  // An absent value leaves its key out entirely, while a value that is present but empty is still
  // written as an empty string.
  const auto optional_key = [&](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    out += ',';
    json::append_string(out, name);
    out += ':';
    json::append_string(out, *value);
  };
  optional_key("pubkey", s.pubkey);
  optional_key("contact", s.contact);
  optional_key("software", s.software);
  optional_key("icon", icon);
  optional_key("banner", banner);
  out += ",\"self\":";
  json::append_string(out, key.pubkey_hex());
  out += '}';
  return out;
}

}  // namespace

// Bytes outside the five cases pass through, so UTF-8 text survives. Escape a text only once: a
// second pass would escape the ampersands that the first one produced.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#039;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> safe_http_url(std::string_view text) {
  std::string_view t = trim_unicode_white_space(text);
  // Requiring one of these schemes keeps others, such as "javascript:", out of the page's links
  // and image sources.
  if (!starts_with_ascii_nocase(t, "http://") && !starts_with_ascii_nocase(t, "https://")) return std::nullopt;
  if (has_unicode_white_space(t)) return std::nullopt;
  return escape_html(t);
}

bool has_space_or_separator(std::string_view text) {
  return has_unicode_white_space(text) || text.find_first_of("@:/") != std::string_view::npos;
}

bool looks_like_email(std::string_view text) {
  size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  // The split is at the first "@", so a second one lands in `domain` and is rejected there as a
  // separator.
  std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  if (local.empty() || domain.empty() || has_space_or_separator(local) || has_space_or_separator(domain))
    return false;
  size_t dot = domain.find('.');
  // Looks at the first dot only: "b.c" passes with the dot at 1, while ".c" and "b." fail.
  return dot != std::string_view::npos && dot != 0 && dot != domain.size() - 1;
}

std::string absolute_url(std::string_view base, std::string_view path) {
  size_t scheme = base.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = base.find_first_of("/?#", from);
  std::string out(base.substr(0, end == std::string_view::npos ? base.size() : end));
  out += path;
  return out;
}

std::string npub_encode(const std::array<uint8_t, 32>& key) {
  std::vector<uint8_t> data5;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : key) {
    // Old bits may overflow out of `acc` harmlessly: at most four are pending before a byte is
    // added, so only the low 12 matter.
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      data5.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  // 256 bits make 51 full groups with one bit left, padded here with four zeros. The 52 groups,
  // "npub1" and six checksum characters add up to 63.
  if (bits > 0) data5.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  return bech32_encode("npub", data5);
}

RelayPages render_pages(const PageSettings& s, const RelayKey& key, std::string_view relay_url,
                        std::string_view public_url) {
  std::optional<std::string> icon_value, banner_value;
  std::string information = information_document(s, key, public_url, icon_value, banner_value);

  // The fallback name is for the HTML only; the JSON above carries the empty name as set.
  const std::string title = escape_html(s.name.empty() ? std::string_view("Nostr Relay") : s.name);
  std::optional<std::string> desc;
  if (!s.description.empty()) desc = escape_html(s.description);
  std::optional<std::string> icon, banner;
  // An address that fails the check is dropped from the HTML, though the JSON has already recorded
  // it as given.
  if (icon_value && !icon_value->empty()) icon = safe_http_url(*icon_value);
  if (banner_value && !banner_value->empty()) banner = safe_http_url(*banner_value);
  // Only a banner given as a URL replaces the preview image; a built-in banner, or none, leads to
  // "/og.jpg".
  const std::string preview_source =
      s.banner.kind == PageImage::Kind::url ? s.banner.url : absolute_url(public_url, "/og.jpg");
  const std::optional<std::string> preview = safe_http_url(preview_source);
  const std::string_view card = banner || preview ? "summary_large_image" : "summary";
  const std::string version = escape_html(s.version);
  const std::string address = escape_html(relay_url);
  std::optional<std::string> contact;
  if (s.contact && !s.contact->empty()) contact = contact_html(*s.contact);
  const std::string op = s.pubkey ? operator_html(*s.pubkey, relay_url) : std::string();

  std::string head;
  if (desc) {
    append_meta(head, "name", "description", *desc);
    append_meta(head, "property", "og:description", *desc);
    append_meta(head, "name", "twitter:description", *desc);
  }
  if (icon) head += "\n  <link rel=\"apple-touch-icon\" href=\"" + *icon + "\">";
  // The first usable image wins: preview, then banner, then icon. A banner URL that fails the
  // check rules out the first two, leaving the icon.
  const std::optional<std::string>& shown = preview ? preview : banner ? banner : icon;
  if (shown) {
    append_meta(head, "property", "og:image", *shown);
    append_meta(head, "name", "twitter:image", *shown);
  }

  std::string p;
  p.reserve(24 * 1024);
  p += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">";
  p += "\n  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">";
  p += "\n  <title>" + title + "</title>";
  p += "\n  <meta name=\"theme-color\" content=\"#3f1a6a\">\n  <meta name=\"color-scheme\" content=\"dark\">";
  p += "\n  <link rel=\"icon\" href=\"/favicon.ico\">";
  append_meta(p, "property", "og:type", "website");
  append_meta(p, "property", "og:title", title);
  append_meta(p, "name", "twitter:card", card);
  append_meta(p, "name", "twitter:title", title);
  p += head;
  p += "\n  <style>";
  // The stylesheet and scripts go in unescaped, because browsers don't decode entities inside
  // style and script elements.
  p += landing_stylesheet();
  p += "</style>\n</head>\n<body>";
  p += "\n  <canvas class=\"silk\" aria-hidden=\"true\"></canvas>\n  <div class=\"page\">\n    <main class=\"hero\">";
  if (icon) p += "\n      <img class=\"icon\" src=\"" + *icon + "\" alt=\"\">";
  p += "\n      <h1>" + title + "</h1>";
  if (desc) p += "\n      <p class=\"lead\">" + *desc + "</p>";
  p += "\n      <div class=\"addr glass\"><code>" + address + "</code><button class=\"copy\" type=\"button\" data-copy=\"" +
       address + "\">Copy</button></div>";
  p += "\n      <div class=\"status\" id=\"status\"><span class=\"dot\"></span><span id=\"state\">Online</span>"
       "<span id=\"since\"></span></div>";
  // The numbers start as dashes and no live value is rendered here, which lets one text serve
  // every request.
  p += "\n      <section class=\"stats glass\" aria-label=\"Live numbers\">"
       "\n        <div class=\"stat\"><span class=\"v roll\" id=\"t-events\">\u2013</span><span class=\"k\">Events</span></div>"
       "\n        <div class=\"stat\"><span class=\"v roll\" id=\"t-open\">\u2013</span><span class=\"k\">Connected</span></div>"
       "\n        <div class=\"stat\"><span class=\"v\"><span class=\"roll\" id=\"t-answer\">\u2013</span><small>ms</small></span>"
       "<span class=\"k\">Response</span></div>"
       "\n        <div class=\"stat\"><span class=\"v roll\" id=\"t-requests\">\u2013</span><span class=\"k\">Requests</span></div>"
       "\n      </section>";
  p += op;
  p += "\n    </main>\n    <footer><a href=\"" + escape_html(s.source_url) +
       "\" target=\"_blank\" rel=\"noopener\">Kavro Relay</a> <span class=\"version\">v" + version + "</span>";
  if (contact) p += "<span class=\"sep\">\u00b7</span><span class=\"contact\">" + *contact + "</span>";
  p += "</footer>\n  </div>\n  <script>";
  // The scripts come last in the body, so the canvas and the elements above are already parsed
  // when they run.
  p += landing_background_script();
  p += "</script>\n  <script>";
  p += landing_behaviour_script();
  p += "</script>\n</body>\n</html>\n";

  return RelayPages{std::make_shared<const std::string>(std::move(information)),
                    std::make_shared<const std::string>(std::move(p))};
}

}  // namespace kavro
