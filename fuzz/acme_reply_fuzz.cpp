// An ACME authority's answers from arbitrary bytes: reading a directory, an
// order, an authorization, a refusal (a challenge's answer is one of these) or
// a Retry-After value never crashes, and what is read holds together: orders
// keep their URL and name no more domains than identifiers, every problem's
// compact text reads back as itself with its type, refusals name what was
// refused, and a Retry-After date the C library wrote is read as its wait.
//
// Input: byte 0 picks the status, bytes 1-4 a time for the Retry-After date;
// the rest is the body, also read as a Retry-After value.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "tls/acme_client.h"

namespace {

namespace acme = kavro::tls::acme;
namespace json = kavro::json;

constexpr long kStatuses[] = {200, 201, 204, 400, 403, 404, 429, 500};
constexpr int64_t kNow = 1'700'000'000;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_problem(const std::optional<acme::Problem>& p) {
  if (!p) return;
  auto v = json::parse(p->json);
  require(v.ok() && v->type() == json::Type::Object && json::to_string(*v) == p->json);
  const json::Value* type = nullptr;
  for (const json::Member& m : v->as_object())
    if (m.key == "type") {
      type = &m.value;
      break;
    }
  require(p->type == (type && type->type() == json::Type::String ? type->as_string() : ""));
  const std::string shown = p->render();
  require(p->detail ? shown.ends_with(*p->detail) : shown == p->json);
}

size_t identifier_count(std::string_view body) {
  auto v = json::parse(body);
  if (!v || v->type() != json::Type::Object) return 0;
  for (const json::Member& m : v->as_object())
    if (m.key == "identifiers" && m.value.type() == json::Type::Array) return m.value.as_array().size();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  acme::HttpResponse r;
  r.status = kStatuses[data[0] % std::size(kStatuses)];
  const uint32_t offset = uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24;
  r.body.assign(reinterpret_cast<const char*>(data + 5), size - 5);

  (void)acme::parse_directory(r);
  if (auto o = acme::parse_order(r, "https://ca.example/order/1")) {
    require(o->url == "https://ca.example/order/1");
    require(o->dns_names.size() <= identifier_count(r.body));
    check_problem(o->error);
  }
  if (auto a = acme::parse_authorization(r)) {
    for (const acme::Challenge& c : a->challenges) check_problem(c.error);
  }
  const kavro::Error e = acme::refused(r, "the challenge");
  require(e.message().starts_with("the CA refused the challenge "));
  for (const auto& cause : e.causes()) require(!cause.empty());
  if (acme::is_bad_nonce(r)) require(r.status == 400);

  // Any header text: none, or a wait that is no negative time.
  if (auto wait = acme::parse_retry_after(r.body, kNow)) require(wait->count() >= 0);
  // An HTTP date as strftime writes it is read as the seconds until then.
  const std::time_t at = static_cast<std::time_t>(kNow - 86400 + int64_t{offset});
  std::tm tm{};
  require(gmtime_r(&at, &tm) != nullptr);
  char date[64];
  require(std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm) > 0);
  const auto wait = acme::parse_retry_after(date, kNow);
  require(wait.has_value() && wait->count() == (at > kNow ? at - kNow : 0) * 1000);
  return 0;
}
