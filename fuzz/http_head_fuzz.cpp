// A request head from arbitrary bytes, through the server's pre-parse and then
// Beast's parser as the server sets it up: the pre-parse never crashes and
// only renames whole header names of Connection and Proxy-Connection lines;
// Beast's verdict on the pre-parsed head is the one it gives when every such
// line is taken as some other header (no Connection value refuses a request);
// and a head Beast reads gives the request the header lines the client sent,
// under their own names in lower case.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http.h"

namespace {

namespace bhttp = boost::beast::http;

// The server's limits (ServeOptions' default head size, its body size).
constexpr size_t kMaxHead = 16 * 1024;
constexpr uint64_t kMaxBody = 64 * 1024;

void require(bool ok) {
  if (!ok) std::abort();
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The lines of a head (without the blank line that ends it) and their names.
struct Line {
  size_t start = 0;  // offset in the head
  std::string_view text;
  std::string_view name;  // before the first ':', empty without one
};

std::vector<Line> lines_of(std::string_view head) {
  std::vector<Line> out;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    Line l{at, head.substr(at, end - at), {}};
    if (auto colon = l.text.find(':'); colon != std::string_view::npos) l.name = l.text.substr(0, colon);
    out.push_back(l);
    at = end + 2;
  }
  return out;
}

bool is_connection_name(std::string_view name) {
  return equal_ignoring_case(name, "connection") || equal_ignoring_case(name, "proxy-connection");
}

struct Verdict {
  boost::system::error_code ec;  // none: the head was read
  std::vector<std::pair<std::string, std::string>> fields;
};

Verdict beast_reads(std::string head) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(kMaxHead));
  parser.body_limit(kMaxBody);
  parser.eager(true);
  Verdict v;
  parser.put(boost::asio::buffer(head), v.ec);
  // The body is the server's next read: a head that needs it was read.
  if (v.ec == bhttp::error::need_more && parser.is_header_done()) v.ec = {};
  if (v.ec) return v;
  require(parser.is_header_done());
  for (const auto& f : parser.get()) v.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return v;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The server pre-parses a head once it holds its end.
  const size_t head_end = input.find("\r\n\r\n");
  if (head_end == std::string_view::npos || head_end + 4 > kMaxHead) return 0;
  const std::string sent(input.substr(0, head_end + 4));
  const auto sent_lines = lines_of(std::string_view(sent).substr(0, head_end));
  // The stand-in names are random per process, so no client sends one; the
  // fuzzer can learn them from the comparisons it watches.
  for (const Line& l : sent_lines)
    if (kavro::http::request_header_name(l.name) != lower(l.name)) return 0;
  std::string pre = sent;
  kavro::http::rename_unparsable_connection_lines(pre.data(), head_end + 2);

  // Only whole names of those lines change, and never their length.
  const auto pre_lines = lines_of(std::string_view(pre).substr(0, head_end));
  require(pre.size() == sent.size() && pre_lines.size() == sent_lines.size());
  for (size_t i = 0; i < sent_lines.size(); ++i) {
    const Line& s = sent_lines[i];
    const Line& p = pre_lines[i];
    require(s.start == p.start && s.text.size() == p.text.size());
    if (s.text == p.text) continue;
    require(i > 0 && is_connection_name(s.name) && p.name.size() == s.name.size() &&
            s.text.substr(s.name.size()) == p.text.substr(p.name.size()));
  }
  // The head with every such line under a name of no meaning to Beast.
  std::string neutral = sent;
  for (size_t i = 1; i < sent_lines.size(); ++i) {
    const Line& l = sent_lines[i];
    if (is_connection_name(l.name)) neutral.replace(l.start, l.name.size(), l.name.size(), 'x');
  }

  const Verdict read = beast_reads(pre);
  const Verdict plain = beast_reads(neutral);
  require(read.ec == plain.ec);
  if (read.ec) return 0;

  // Each header line the client sent, as the request carries it: Beast keeps
  // the lines of one name together (a stand-in's apart from its name's), each
  // name's lines in the order sent.
  struct Sent {
    std::string group;  // the name Beast read, in lower case
    const Line* line;
  };
  std::vector<Sent> header_lines;
  for (size_t i = 1; i < sent_lines.size(); ++i) {
    const std::string_view t = sent_lines[i].text;
    if (!t.empty() && (t[0] == ' ' || t[0] == '\t')) continue;  // a folded line's continuation
    header_lines.push_back({lower(pre_lines[i].name), &sent_lines[i]});
  }
  struct Got {
    std::string group;
    std::string name;
    std::string value;
  };
  std::vector<Got> got;
  for (const auto& [name, value] : read.fields)
    got.push_back({lower(name), kavro::http::request_header_name(name), value});
  std::stable_sort(got.begin(), got.end(), [](const Got& a, const Got& b) { return a.group < b.group; });
  std::stable_sort(header_lines.begin(), header_lines.end(),
                   [](const Sent& a, const Sent& b) { return a.group < b.group; });
  require(header_lines.size() == got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Line& l = *header_lines[i].line;
    require(got[i].group == header_lines[i].group && got[i].name == lower(l.name));
    const size_t next = l.start + l.text.size() + 2;
    const bool folded = next < sent.size() && (sent[next] == ' ' || sent[next] == '\t');
    if (!folded) require(got[i].value == trim_ows(l.text.substr(l.name.size() + 1)));
  }
  return 0;
}
