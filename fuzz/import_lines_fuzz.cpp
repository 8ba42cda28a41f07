// An import's input from arbitrary bytes: the command reads the lines a plain
// split at line feeds gives (a carriage return ending one dropped); each line
// trims to the same text here and in a relay the command feeds (which gets it
// with a line feed and trims it by its own rule); and the trimmed lines become
// records or refusals with and without verification: a line verified into a
// record gives the same record unverified, one refused unverified is refused
// verified too, every refusal is one of the known texts, and every record
// holds the very event its line held.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "event/event.h"
#include "import/import.h"
#include "import/prepare.h"
#include "record/record.h"
#include "store/store.h"

namespace {

using namespace kavro;
using Kind = ImportPrepared::Kind;

constexpr std::string_view kFormRefusals[] = {
    "not a NIP-01 event",
    "ephemeral",
    "invalid: id must be 64 lowercase hex chars",
    "invalid: pubkey must be 64 lowercase hex chars",
    "invalid: sig must be 128 lowercase hex chars",
    "invalid: created_at is out of range",
    "error: failed to store event",
};
constexpr std::string_view kVerifyRefusals[] = {
    "invalid: event id does not match",
    "invalid: bad pubkey",
    "invalid: bad signature",
};

void require(bool ok) {
  if (!ok) std::abort();
}

// One empty store for the whole run, removed at exit.
Store& store() {
  static std::filesystem::path dir;
  static std::shared_ptr<Store> s = [] {
    std::string name = (std::filesystem::temp_directory_path() / "kavro-import-fuzz-XXXXXX").string();
    require(::mkdtemp(name.data()) != nullptr);
    dir = name;
    std::atexit([] { std::filesystem::remove_all(dir); });
    auto opened = Store::open(dir.string(), uint64_t{64} << 20, StoreSettings{}, Store::OpenMode::writable);
    require(opened.ok());
    return std::move(opened).value();
  }();
  return *s;
}

// The lines as the command reads them.
std::vector<std::string> read_lines(std::string_view input) {
  std::vector<std::string> out;
  if (input.empty()) return out;
  std::FILE* f = ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  require(f != nullptr);
  LineSource source(f);
  for (;;) {
    auto line = source.next();
    require(line.ok());
    if (!*line) break;
    out.emplace_back(**line);
  }
  std::fclose(f);
  return out;
}

// The same by a plain split.
std::vector<std::string> split_lines(std::string_view input) {
  std::vector<std::string> out;
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

bool known(std::string_view refusal, bool verify) {
  for (std::string_view r : kFormRefusals)
    if (refusal == r) return true;
  if (verify)
    for (std::string_view r : kVerifyRefusals)
      if (refusal == r) return true;
  return false;
}

void check_record(const ImportPrepared& p, std::string_view line) {
  require(p.record != nullptr);
  const auto view = Record::decode_header(*p.record);
  require(view.has_value());
  const auto back = Record::to_event(*view);
  auto read = Event::from_json(line);
  require(back.has_value() && read.ok() && *back == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = read_lines(input);
  require(lines == split_lines(input));

  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    const std::string_view here = trim_unicode_space(line);
    const std::string sent = line + "\n";
    require(here == trim_unicode_white_space(sent));
    if (!here.empty()) kept.emplace_back(here);
  }
  if (kept.empty()) return 0;

  std::vector<ImportLine> batch;
  for (const std::string& l : kept) batch.push_back(ImportLine::borrowed(l));
  const auto verified = prepare_import_lines(store(), true, batch);
  const auto unverified = prepare_import_lines(store(), false, batch);
  require(verified.size() == kept.size() && unverified.size() == kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const ImportPrepared& v = verified[i];
    const ImportPrepared& u = unverified[i];
    require(v.kind != Kind::Duplicate && u.kind != Kind::Duplicate);  // the store is empty
    if (v.kind == Kind::Refused) require(known(v.refusal, true));
    if (u.kind == Kind::Refused) require(known(u.refusal, false) && v.kind == Kind::Refused);
    if (u.kind == Kind::Encoded) check_record(u, kept[i]);
    if (v.kind == Kind::Encoded) require(u.kind == Kind::Encoded && *v.record == *u.record);
  }
  return 0;
}
