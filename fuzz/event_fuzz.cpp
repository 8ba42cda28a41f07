// Event JSON from arbitrary bytes: reading never crashes, and what reads as an event
// holds together: the checks answer with one of their own texts, the text and value
// roads agree, and the event written back reads as the same event.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "event/event.h"
#include "json/json.h"

namespace {

constexpr std::string_view kCheckTexts[] = {
    "invalid: id must be 64 lowercase hex chars", "invalid: pubkey must be 64 lowercase hex chars",
    "invalid: sig must be 128 lowercase hex chars", "invalid: created_at is out of range",
    "invalid: event id does not match",           "invalid: bad pubkey",
};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = kavro::Event::from_json(text);
  if (e) {
    auto c = e->check();
    if (!c) {
      bool known = false;
      for (std::string_view t : kCheckTexts) known = known || c.error().message() == t;
      require(known);
    } else {
      require(e->created_at <= 0xFFFFFFFFu && c->id == e->compute_id());
    }
    auto back = kavro::Event::from_json(e->to_json());
    require(back.ok() && *back == *e);
  }

  // A text the tree parser takes gives the same event, or the same error, by value.
  auto v = kavro::json::parse(text);
  if (e) require(v.ok());
  if (v) {
    auto ev = kavro::Event::from_value(*v);
    require(ev.ok() == e.ok());
    if (ev) {
      require(*ev == *e);
    } else {
      require(ev.error().message() == e.error().message());
    }
  }
  return 0;
}
