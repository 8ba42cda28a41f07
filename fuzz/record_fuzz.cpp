// Record bytes as salvage might find them: decoding never crashes or reads past the
// buffer, every value compares equal to its own key form, and an event read back from
// a record survives another encode and decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool same_event(const kavro::Event& a, const kavro::Event& b) {
  return a.id == b.id && a.pubkey == b.pubkey && a.sig == b.sig && a.created_at == b.created_at &&
         a.kind == b.kind && a.tags == b.tags && a.content == b.content;
}

const std::vector<std::string> kIndexed = {"client", "content-warning", "proxy"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavro;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto view = Record::decode_header(bytes);
  if (!view) return 0;

  RecordTags tags(view->tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    while (auto v = values.next()) {
      const std::string key = v->key();
      require(v->cmp_key(key) == 0);
    }
  }
  (void)Tags::first_value(view->tags_block, "d");
  (void)Tags::first_value(view->tags_block, "e");
  (void)Tags::second_value_of(view->tags_block, "proxy");
  std::string content;
  Content::write_text(*view, content);
  (void)Record::tag_keys(kIndexed, *view);
  (void)Record::replaceable_address(*view);

  if (auto e = Record::to_event(*view)) {
    require(e->content == content);
    const Bytes again = Record::encode(*e, kNoAnalysis);
    auto view2 = Record::decode_header(again);
    require(view2.has_value());
    auto e2 = Record::to_event(*view2);
    require(e2.has_value() && same_event(*e, *e2));
  }
  return 0;
}
