/*
 * Turns a record of kind 8333 or 9735 into one common form, reading nothing but the record. Each
 * kind has its own reader, and the rules they share on recipients and amount are applied
 * afterwards. An 8333 is read from its own tags and pubkey; a 9735 from the zap request held as
 * JSON in its description tag, with the invoice setting the amount. An amount too big for 128 bits
 * gives no zap rather than a wrapped number.
 */
#include "rank/zap.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "event/event.h"
#include "key/key.h"
#include "rank/tag_reads.h"
#include "record/record.h"

namespace kavro {

namespace {

std::optional<u128> mul_checked(u128 a, u128 b) {
  // Dividing tells of an overflow before it happens; the test for 0 keeps the division defined.
  if (a != 0 && b > kU128Max / a) return std::nullopt;
  return a * b;
}

// The first text of the first tag named `name` in an event's own tag list.
std::optional<std::string_view> first_text_of(const TagList& tags, std::string_view name) {
  for (const auto& tag : tags)
    if (tag.size() >= 2 && tag[0] == name) return std::string_view(tag[1]);
  return std::nullopt;
}

std::optional<Key32> hex64(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  Key32 out;
  if (!decode_hex(*text, out, HexLetters::either)) return std::nullopt;
  return out;
}

std::optional<Zap> zap_8333(const RecordView& record) {
  Zap zap;
  const std::optional<TagValue> amount = Tags::first_value(record.tags_block, "amount");
  if (!amount || !amount->is_text()) return std::nullopt;
  const std::optional<u128> sats = parse_u128_decimal(amount->text(), false);
  if (!sats) return std::nullopt;
  // The tag counts in thousands of the unit kept: "21" becomes 21000 millisatoshi.
  const std::optional<u128> msat = mul_checked(*sats, 1000);
  if (!msat) return std::nullopt;
  zap.amount = *msat;
  std::memcpy(zap.sender.data(), record.pubkey(), 32);
  zap.event = e_target(record.tags_block, TagEnd::first);
  if (const std::optional<TagValue> a = Tags::first_value(record.tags_block, "a")) {
    if (a->form() == TagValue::Form::Address || a->is_text()) zap.address = a->to_text();
  }
  for_each_hex32(record.tags_block, "p", [&](const uint8_t* p) {
    Key32 k;
    std::memcpy(k.data(), p, 32);
    zap.recipients.push_back(k);
  });
  return zap;
}

std::optional<Zap> zap_9735(const RecordView& record, bool request_verified) {
  const std::optional<TagValue> description = Tags::first_value(record.tags_block, "description");
  if (!description || !description->is_text()) return std::nullopt;
  auto request = Event::from_json(description->text());
  if (!request || request->kind != 9734) return std::nullopt;
  auto checked = request->check();
  if (!checked) return std::nullopt;
  // Only the signature is skipped for a request already verified; check() runs either way, as the
  // id comes from it.
  if (!request_verified &&
      !verify_schnorr(checked->sig.data(), checked->id.data(), checked->id.size(), checked->parsed_pubkey))
    return std::nullopt;

  Zap zap;
  zap.request = checked->id;
  const std::optional<TagValue> bolt11 = Tags::first_value(record.tags_block, "bolt11");
  if (!bolt11 || !bolt11->is_text()) return std::nullopt;
  const std::optional<u128> invoiced = bolt11_amount_msat(bolt11->text());
  if (!invoiced) return std::nullopt;
  zap.amount = *invoiced;
  if (const std::optional<std::string_view> asked = first_text_of(request->tags, "amount")) {
    // The smaller amount counts: 21000 invoiced and 10000 asked gives 10000. An asked amount that
    // doesn't parse is ignored, and the invoice's stands.
    if (const std::optional<u128> a = parse_u128_decimal(*asked, true)) zap.amount = std::min(zap.amount, *a);
  }
  const std::optional<Key32> sender = hex64(request->pubkey);
  if (!sender) return std::nullopt;
  zap.sender = *sender;
  // Only the first "e" tag with a value is tried: if that isn't hex, the zap has no event.
  // e_target, used for kind 8333, would go on to the next one.
  zap.event = hex64(first_text_of(request->tags, "e"));
  if (const std::optional<std::string_view> a = first_text_of(request->tags, "a")) zap.address = std::string(*a);
  if (const std::optional<Key32> p = hex64(first_text_of(request->tags, "p"))) zap.recipients.push_back(*p);
  return zap;
}

}  // namespace

Key32 key_of(const uint8_t* p) {
  Key32 k;
  std::memcpy(k.data(), p, 32);
  return k;
}

std::optional<u128> parse_u128_decimal(std::string_view text, bool plus) {
  if (plus && !text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::optional<u128> times = mul_checked(v, 10);
    const auto digit = static_cast<u128>(c - '0');
    // The room for the digit is tested before it is added, since the sum itself could wrap.
    if (!times || *times > kU128Max - digit) return std::nullopt;
    v = *times + digit;
  }
  return v;
}

std::optional<u128> bolt11_amount_msat(std::string_view invoice) {
  // The last '1' is the separator, because the data part of bech32 has none while the amount may.
  // "lnbc2100n1..." splits after the n and gives 2100 x 100 = 210000.
  const size_t one = invoice.rfind('1');
  if (one == std::string_view::npos) return std::nullopt;
  std::string hrp(invoice.substr(0, one));
  for (char& c : hrp)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (hrp.rfind("lnbc", 0) != 0) return std::nullopt;
  std::string_view amount = std::string_view(hrp).substr(4);
  if (amount.empty()) return std::nullopt;
  const char last = amount.back();
  u128 multiplier = 100000000000;  // bitcoin
  bool tenth = false;
  if (last < '0' || last > '9') {
    switch (last) {
      case 'm': multiplier = 100000000; break;
      case 'u': multiplier = 100000; break;
      case 'n': multiplier = 100; break;
      case 'p': multiplier = 1; tenth = true; break;
      default: return std::nullopt;
    }
    amount.remove_suffix(1);
  }
  const std::optional<u128> digits = parse_u128_decimal(amount, false);
  if (!digits) return std::nullopt;
  // A 'p' is a tenth of a millisatoshi: 2500p is 250.
  if (tenth) return *digits / 10;
  return mul_checked(*digits, multiplier);
}

std::optional<Zap> Zap::from_record(const RecordView& record, bool request_verified) {
  std::optional<Zap> zap;
  if (record.kind() == 8333) zap = zap_8333(record);
  else if (record.kind() == 9735) zap = zap_9735(record, request_verified);
  if (!zap) return std::nullopt;
  // Sorting comes first: unique drops only neighbouring duplicates, and the binary search for the
  // sender needs the order. A sender among the recipients makes it no zap.
  std::sort(zap->recipients.begin(), zap->recipients.end());
  zap->recipients.erase(std::unique(zap->recipients.begin(), zap->recipients.end()), zap->recipients.end());
  if (std::binary_search(zap->recipients.begin(), zap->recipients.end(), zap->sender)) return std::nullopt;
  zap->amount = std::min(zap->amount, kMaxZapMsat);
  if (zap->amount == 0) return std::nullopt;
  return zap;
}

}  // namespace kavro
