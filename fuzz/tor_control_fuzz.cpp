// Tor's control-port bytes from arbitrary input: the reader never crashes;
// reading the stream in any chunking gives the same replies, events and fault
// as reading it whole; what it read, written back in the protocol's own form,
// reads as the same items without a fault; and the arguments of every line
// written back as plain words and quoted values read the same.
//
// Input: bytes 0-3 pick the sizes of the reads (taken in turn); the rest is
// what the daemon sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tor/control.h"

namespace {

using kavro::tor::Arguments;
using kavro::tor::Event;
using kavro::tor::Reply;
using kavro::tor::ReplyReader;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Read {
  std::vector<ReplyReader::Item> items;
  std::string fault;  // empty: none
};

template <typename NextSize>
Read read_stream(std::string_view stream, NextSize next_size) {
  Read out;
  ReplyReader reader;
  while (!stream.empty()) {
    const size_t n = std::min(stream.size(), next_size());
    auto st = reader.feed(stream.substr(0, n), out.items);
    stream.remove_prefix(n);
    if (!st) {
      out.fault = st.error().message();
      require(!out.fault.empty());
      // A broken stream stays broken.
      auto again = reader.feed("250 OK\r\n", out.items);
      require(!again && again.error().message() == out.fault);
      break;
    }
  }
  return out;
}

bool same(const ReplyReader::Item& a, const ReplyReader::Item& b) {
  if (a.index() != b.index()) return false;
  if (const auto* r = std::get_if<Reply>(&a)) {
    const auto& s = std::get<Reply>(b);
    return r->status == s.status && r->lines == s.lines;
  }
  const auto& e = std::get<Event>(a);
  const auto& f = std::get<Event>(b);
  return e.keyword == f.keyword && e.text == f.text;
}

bool same(const std::vector<ReplyReader::Item>& a, const std::vector<ReplyReader::Item>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// One entry of a reply: a plain line, or a "+" line with its data block.
void write_entry(std::string& out, const char* code, std::string_view entry, bool last) {
  const auto parts = split_lines(entry);
  if (parts.size() == 1) {
    out += code;
    out += last ? ' ' : '-';
    out += entry;
    out += "\r\n";
    return;
  }
  require(!last);  // a data block never ends a reply
  out += code;
  out += '+';
  out += parts[0];
  out += "\r\n";
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].starts_with('.')) out += '.';
    out += parts[i];
    out += "\r\n";
  }
  out += ".\r\n";
}

std::string written(const std::vector<ReplyReader::Item>& items) {
  std::string out;
  for (const auto& item : items) {
    if (const auto* r = std::get_if<Reply>(&item)) {
      require(r->status >= 0 && r->status <= 999 && r->status / 100 != 6 && !r->lines.empty());
      char code[4];
      std::snprintf(code, sizeof code, "%03d", r->status);
      for (size_t i = 0; i < r->lines.size(); ++i) write_entry(out, code, r->lines[i], i + 1 == r->lines.size());
      continue;
    }
    const auto& e = std::get<Event>(item);
    require(e.keyword.find(' ') == std::string::npos && e.keyword.find('\n') == std::string::npos);
    const auto parts = split_lines(e.text);
    for (size_t i = 0; i < parts.size(); ++i) {
      out += i + 1 == parts.size() ? "650 " : "650-";
      if (i == 0) {
        out += e.keyword;
        if (!parts[0].empty()) out += ' ';
      }
      out += parts[i];
      out += "\r\n";
    }
  }
  return out;
}

void check_arguments(std::string_view text) {
  const Arguments a = kavro::tor::parse_arguments(text);
  std::string back;
  for (const std::string& w : a.words) {
    require(!w.empty() && w.find_first_of(" =") == std::string::npos);
    back += w + " ";
  }
  for (const auto& [k, v] : a.keyed) {
    require(k.find_first_of(" =") == std::string::npos);
    back += k + "=" + kavro::tor::quoted_string(v) + " ";
  }
  const Arguments b = kavro::tor::parse_arguments(back);
  require(b.words == a.words && b.keyed == a.keyed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t sizes[4] = {data[0], data[1], data[2], data[3]};
  const std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);

  const Read whole = read_stream(stream, [] { return SIZE_MAX; });
  size_t turn = 0;
  const Read chunked = read_stream(stream, [&] { return size_t{1} + sizes[turn++ % 4] % 64; });
  require(same(chunked.items, whole.items) && chunked.fault == whole.fault);

  const Read again = read_stream(written(whole.items), [] { return SIZE_MAX; });
  require(again.fault.empty() && same(again.items, whole.items));

  for (const auto& item : whole.items) {
    if (const auto* r = std::get_if<Reply>(&item)) {
      for (const std::string& line : r->lines) check_arguments(line);
    } else {
      check_arguments(std::get<Event>(item).text);
    }
  }
  return 0;
}
