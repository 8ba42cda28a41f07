// Zaps as the rankings count them: invoice amounts, receipts whose zap
// requests are signed with real keys (libsecp256k1), and kind-8333 events.
#include "rank/zap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "record/record.h"
#include "support/events.h"

namespace kavro {
namespace {

// Turns 128-bit values into text so that a failed comparison prints readable digits. The loop adds
// nothing for zero, which is why zero is handled first.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  for (; v > 0; v /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  return s;
}

TEST(Bolt11Amount, MultipliersAndMalformedInvoices) {
  struct Case {
    const char* invoice;
    std::optional<u128> msat;
  };
  // One bitcoin is 10^11 millisatoshi, so 2500u is 2500 * 100000 = 250000000 and 10n is 10 * 100 =
  // 1000. Ten p make one millisatoshi and the rest is dropped: 15p gives 1 and 9p gives 0, which
  // is still an amount and not a failure. The literal after \xa9 is split because the escape would
  // otherwise swallow the following 1 as another hex digit.
  const Case cases[] = {
      {"lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfq", u128{250000000}},
      {"lnbc10n1xyz", u128{1000}},
      {"lnbc15p1xyz", u128{1}},
      {"lnbc9p1xyz", u128{0}},
      {"lnbc2m1xyz", u128{200000000}},
      {"lnbc3" "1xyz", u128{300000000000}},  // the last "1" ends the amount part: 3 bitcoin
      {"LNBC2500U1PVJ", u128{250000000}},
      {"lnbc1xyz", std::nullopt},     // "lnbc" alone: no amount
      {"lnbc2500x1xyz", std::nullopt},
      {"lnbc25\xc3\xa9" "1xyz", std::nullopt},  // a character outside ASCII
      {"lntb2500u1xyz", std::nullopt},        // testnet
      {"lnbc2500u", std::nullopt},             // no "1"... but the 1 of nothing
      {"lnbcu1xyz", std::nullopt},             // a multiplier without digits
      {"lnbc2a5u1xyz", std::nullopt},
      {"", std::nullopt},
      {"lnbc999999999999999999999999999999999999999999u1x", std::nullopt},  // past 128 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invoice);
    const std::optional<u128> got = bolt11_amount_msat(c.invoice);
    // Stops the test on a mismatch, so the expected value is dereferenced below only when there is
    // one.
    ASSERT_EQ(got.has_value(), c.msat.has_value());
    if (got) {
      EXPECT_EQ(u128_text(*got), u128_text(*c.msat));
    }
  }
}

// The first number is 2^128 - 1, the largest that fits; one more must fail instead of wrapping to
// 0. The flag permits one leading plus, but digits must still follow it.
TEST(ParseU128Decimal, DigitsOnlyAndAPlusWhereAllowed) {
  EXPECT_EQ(u128_text(*parse_u128_decimal("340282366920938463463374607431768211455", false)),
            "340282366920938463463374607431768211455");
  EXPECT_FALSE(parse_u128_decimal("340282366920938463463374607431768211456", false));
  EXPECT_EQ(u128_text(*parse_u128_decimal("+21", true)), "21");
  EXPECT_FALSE(parse_u128_decimal("+21", false));
  EXPECT_FALSE(parse_u128_decimal("+", true));
  EXPECT_FALSE(parse_u128_decimal("-1", true));
  EXPECT_FALSE(parse_u128_decimal(" 1", true));
}

// Builds receipts from three separate identities, so a mix-up of the wallet that signs the receipt
// with the sender who signs the request inside it would show.
struct Receipt {
  Author sender, recipient, wallet;
  std::string note_hex = std::string(64, 'a');

  // Extra tags go after the p and e tags. The kind can be changed to get a correctly signed
  // request that is still not a zap request.
  Event request(TagList extra = {}, uint16_t kind = 9734) const {
    TagList tags{{"p", recipient.hex()}, {"e", note_hex}};
    for (auto& t : extra) tags.push_back(t);
    return make_event(sender, kind, 1700000000, tags);
  }
  // The request travels as JSON text in the description tag. The default invoice of 5u is worth
  // 500000 millisatoshi.
  Bytes receipt(const std::string& description, const std::string& bolt11 = "lnbc5u1abc") const {
    return make_record(wallet, 9735, 1700000001, {{"description", description}, {"bolt11", bolt11}});
  }
};

// The sender, recipients, event, address and request id all come from the embedded request, and
// only the amount comes from the invoice. The expected sender is therefore the request's signer
// and not the wallet.
TEST(ZapFromRecord, AReceiptCountsItsVerifiedRequest) {
  Receipt r;
  const Event req = r.request({{"a", "30023:" + r.recipient.hex() + ":post"}});
  const Bytes rec = r.receipt(req.to_json());
  const std::optional<Zap> zap = Zap::from_record(view_of(rec));
  ASSERT_TRUE(zap);
  EXPECT_EQ(zap->sender, r.sender.pk());
  EXPECT_EQ(u128_text(zap->amount), "500000");
  ASSERT_EQ(zap->recipients.size(), 1u);
  EXPECT_EQ(zap->recipients[0], r.recipient.pk());
  ASSERT_TRUE(zap->event);
  EXPECT_EQ(*zap->event, *parse_hex32(r.note_hex));
  EXPECT_EQ(zap->address, "30023:" + r.recipient.hex() + ":post");
  ASSERT_TRUE(zap->request);
  EXPECT_EQ(*zap->request, *parse_hex32(req.id));
}

TEST(ZapFromRecord, ReceiptsThatAreNoZap) {
  Receipt r;
  Event forged = r.request();
  // Swaps one hex digit for another, so the signature stays well formed and only its verification
  // can fail.
  forged.sig[10] = forged.sig[10] == '0' ? '1' : '0';
  Event recipient_is_sender = make_event(r.sender, 9734, 1700000000, {{"p", r.sender.hex()}, {"e", r.note_hex}});
  struct Case {
    const char* name;
    Bytes record;
  };
  // Each record breaks one rule and keeps the rest valid, so a refusal points at that rule. The
  // last invoice, 5p, is half a millisatoshi: it parses to an amount of 0, which is refused here
  // even though the parser accepts it.
  const Case cases[] = {
      {"a signature that does not verify", r.receipt(forged.to_json())},
      {"a request of another kind", r.receipt(r.request({}, 1).to_json())},
      {"a description that is no event", r.receipt("{\"kind\":9734}")},
      {"an invoice without an amount", r.receipt(r.request().to_json(), "lnbc1abc")},
      {"an invoice of another network", r.receipt(r.request().to_json(), "lntb5u1abc")},
      {"no bolt11", make_record(r.wallet, 9735, 1, {{"description", r.request().to_json()}})},
      {"the sender among the recipients", r.receipt(recipient_is_sender.to_json())},
      {"an amount below one millisatoshi", r.receipt(r.request().to_json(), "lnbc5p1abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Zap::from_record(view_of(c.record)));
  }
  // A request already verified upstream is not verified again.
  EXPECT_TRUE(Zap::from_record(view_of(r.receipt(forged.to_json())), true));
}

TEST(ZapFromRecord, TheRequestsAmountCapsTheInvoice) {
  Receipt r;
  struct Case {
    const char* amount;
    const char* msat;
  };
  // The invoice of 50n is worth 5000, and the smaller of the two amounts counts: 1000 stays 1000,
  // while 9999999 is cut to 5000. An amount tag that can't be parsed is ignored and doesn't void
  // the zap.
  const Case cases[] = {{"1000", "1000"}, {"+1000", "1000"}, {"9999999", "5000"}, {"lots", "5000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    const Bytes rec = r.receipt(r.request({{"amount", c.amount}}).to_json(), "lnbc50n1abc");
    const std::optional<Zap> zap = Zap::from_record(view_of(rec));
    ASSERT_TRUE(zap);
    EXPECT_EQ(u128_text(zap->amount), c.msat);
  }
}

TEST(ZapFromRecord, ReceiptsCountAtMostAllTheBitcoinThereIs) {
  Receipt r;
  // Without a multiplier the digits are whole bitcoin, far more than 21 million. The result is
  // held at 21000000 * 10^11 millisatoshi.
  const std::optional<Zap> zap = Zap::from_record(view_of(r.receipt(r.request().to_json(), "lnbc99999999991xyz")));
  ASSERT_TRUE(zap);
  EXPECT_EQ(u128_text(zap->amount), "2100000000000000000");
}

// Here the event's own signer is the sender and there is no request. The amount is in satoshi, so
// 21 becomes 21000 millisatoshi. A leading plus is refused, unlike in the amount tag of a zap
// request.
TEST(ZapFromRecord, Kind8333CountsItsAmountTagInSatoshi) {
  Author a, b, c;
  struct Case {
    const char* amount;
    std::optional<const char*> msat;
  };
  const Case cases[] = {{"21", "21000"}, {"+21", std::nullopt}, {"-21", std::nullopt}, {" 21", std::nullopt},
                        {"", std::nullopt}, {"2x", std::nullopt}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.amount);
    // One recipient is named twice to show that duplicates collapse: three p tags leave two
    // recipients.
    const Bytes rec = make_record(a, 8333, 1, {{"amount", k.amount}, {"p", c.hex()}, {"p", b.hex()}, {"p", b.hex()}});
    const std::optional<Zap> zap = Zap::from_record(view_of(rec));
    ASSERT_EQ(zap.has_value(), k.msat.has_value());
    if (!zap) continue;
    EXPECT_EQ(u128_text(zap->amount), *k.msat);
    EXPECT_EQ(zap->sender, a.pk());
    // Sorted and distinct.
    ASSERT_EQ(zap->recipients.size(), 2u);
    // Strictly less proves both the order and that the two differ, whichever of the two keys
    // happens to be smaller.
    EXPECT_LT(zap->recipients[0], zap->recipients[1]);
    EXPECT_FALSE(zap->request);
  }
  // A missing amount, a sender among the recipients and another kind each give no zap.
  EXPECT_FALSE(Zap::from_record(view_of(make_record(a, 8333, 1, {{"p", b.hex()}}))));
  EXPECT_FALSE(Zap::from_record(view_of(make_record(a, 8333, 1, {{"amount", "5"}, {"p", a.hex()}}))));
  EXPECT_FALSE(Zap::from_record(view_of(make_record(a, 1, 1, {{"amount", "5"}}))));
}

}  // namespace
}  // namespace kavro
