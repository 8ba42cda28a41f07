/*
 * Writes events as the JSON lines a plugin reads, and turns a plugin's answer lines back into an
 * id, an action and a message. The peer's address text first becomes a PluginSource, whose kind
 * and info then fill the request line. Malformed addresses and answers give an empty optional, so
 * callers have no error text to handle. Two more helpers take a plugin's command line, one to get
 * a path from it and one to shorten it for display.
 */
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/http.h"
#include "json/json.h"
#include "plugin/plugin.h"

namespace kavro {

namespace {

const char* kind_text(PluginSource::Kind k) {
  switch (k) {
    case PluginSource::Kind::ip4:
      return "IP4";
    case PluginSource::Kind::ip6:
      return "IP6";
    case PluginSource::Kind::tor:
      break;
  }
  return "Tor";
}

// A string or null (the empty text); none for any other value.
std::optional<std::string> message_of(const json::Value& v) {
  if (v.is_null()) return std::string();
  if (v.type() != json::Type::String) return std::nullopt;
  return v.as_string();
}

// Compared by hand, so a negative char from UTF-8 text needs no cast and the locale has no say.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<PluginSource> plugin_source_of(std::string_view address) {
  // This must come before the parse, which would reject an empty text.
  if (address.empty()) return PluginSource{PluginSource::Kind::tor, ""};
  // Brackets are dropped because the parser takes a bare address. The size test leaves "[]" as it
  // is, and that then fails to parse.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::nullopt;
  if (ip.is_v4()) return PluginSource{PluginSource::Kind::ip4, http::ip_address_text(ip)};
  const boost::asio::ip::address_v6 v6 = ip.to_v6();
  // An IPv4 peer in mapped form, ::ffff:a.b.c.d, is reported as IP4 with the plain a.b.c.d, so one
  // peer has one spelling.
  if (v6.is_v4_mapped()) {
    const boost::asio::ip::address v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    return PluginSource{PluginSource::Kind::ip4, http::ip_address_text(v4)};
  }
  return PluginSource{PluginSource::Kind::ip6, http::ip_address_text(ip)};
}

std::string plugin_request_line(const Event& event, uint32_t received_at, const PluginSource& source,
                                const std::optional<std::array<uint8_t, 32>>& authed) {
  std::string out = "{\"type\":\"new\",\"event\":";
  out += event.to_json();
  out += ",\"receivedAt\":";
  json::append_uint(out, received_at);
  out += ",\"sourceType\":\"";
  out += kind_text(source.kind);
  out += "\",\"sourceInfo\":";
  // For tor the info is written as an empty string, whatever the source holds.
  json::append_string(out, source.kind == PluginSource::Kind::tor ? std::string_view() : source.info);
  // Without a key the member is left out, not written as null; with one, its 32 bytes become 64
  // hex digits.
  if (authed) {
    out += ",\"authed\":\"";
    append_hex(out, authed->data(), authed->size());
    out += '"';
  }
  out += "}\n";
  return out;
}

std::optional<PluginOutput> parse_plugin_output(std::string_view line) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  const json::Value& v = *parsed;
  PluginOutput out;
  if (v.type() == json::Type::Array) {
    const auto& items = v.as_array();
    // The size is tested first, so the items exist when their types are read. An array must carry
    // its message, even if null, while an object may omit it.
    if (items.size() != 3 || items[0].type() != json::Type::String || items[1].type() != json::Type::String) {
      return std::nullopt;
    }
    std::optional<std::string> msg = message_of(items[2]);
    if (!msg) return std::nullopt;
    out.id = items[0].as_string();
    out.action = items[1].as_string();
    out.message = std::move(*msg);
    return out;
  }
  if (v.type() != json::Type::Object) return std::nullopt;
  const auto& members = v.as_object();
  bool have_id = false, have_action = false;
  for (size_t i = 0; i < members.size(); ++i) {
    // Any repeated key refuses the whole object, unknown keys included: {"id":"a","id":"b"} stops
    // at i = 1, j = 0. The work grows with the square of the member count.
    for (size_t j = 0; j < i; ++j) {
      if (members[j].key == members[i].key) return std::nullopt;
    }
    const json::Member& m = members[i];
    if (m.key == "id") {
      if (m.value.type() != json::Type::String) return std::nullopt;
      out.id = m.value.as_string();
      have_id = true;
    } else if (m.key == "action") {
      if (m.value.type() != json::Type::String) return std::nullopt;
      out.action = m.value.as_string();
      have_action = true;
    } else if (m.key == "msg") {
      std::optional<std::string> msg = message_of(m.value);
      if (!msg) return std::nullopt;
      out.message = std::move(*msg);
    }
  }
  // Presence is tracked apart from the text, so an empty id or action still counts as given.
  if (!have_id || !have_action) return std::nullopt;
  return out;
}

std::optional<std::string> plugin_watched_path(std::string_view command_line) {
  // Only the space character decides here; a tab doesn't. An empty command line gives an empty
  // path, not none.
  if (command_line.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(command_line);
}

std::string plugin_command_shown(std::string_view command_line) {
  size_t start = 0;
  while (start < command_line.size() && is_space(command_line[start])) ++start;
  size_t end = start;
  while (end < command_line.size() && !is_space(command_line[end])) ++end;
  std::string shown(command_line.substr(start, end - start));
  // Arguments are replaced by one ellipsis: "run --fast 3" is shown as "run …", while "run" with
  // only whitespace after it stays "run".
  for (size_t i = end; i < command_line.size(); ++i) {
    if (!is_space(command_line[i])) {
      shown += " …";
      break;
    }
  }
  return shown;
}

}  // namespace kavro
