/*
 * Checks signing, verification, x-only key parsing and random bytes against the BIP-340 vectors
 * and against libsecp256k1 called directly. The vector table drives two tests: rows with a secret
 * key run through Keypair::from_secret and signing, and all rows run through parse_xonly_pubkey
 * and then verify_schnorr. Where a message isn't 32 bytes long, or a reference result is wanted, a
 * test makes its own library context and keypair and destroys the context at its end. The test of
 * failing kernel randomness swaps in a process-wide fail point hook, so it has to take the hook
 * out again before other tests sign.
 */
#include "key/key.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail_point.h"

namespace kavro {
namespace {

// Decodes two digits at a time, in either case, since base 16 parsing takes both. The bound i + 1
// < size drops an odd last digit: "abc" gives the single byte 0xab. An empty text gives an empty
// vector. A pair that doesn't start with a hex digit makes std::stoi throw, which fails the test
// that asked.
std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    // std::stoi takes a std::string and not a view, hence the copy of each pair.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// std::array and std::vector have no common comparison, so keys and signatures are copied into a
// vector before EXPECT_EQ sets them against what unhex returns.
template <size_t N>
std::vector<uint8_t> bytes(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// The BIP-340 test vectors (bip-0340/test-vectors.csv), all 19 rows. Rows with a
// secret key are signing vectors, each with its auxiliary randomness; rows 15 to 18
// sign messages of 0, 1, 17 and 100 bytes. `pubkey_on_curve` is false for the rows
// whose comment says the public key is no valid x coordinate.
struct Vector {
  // Used only in the trace text, so a failure names its row; nothing looks a row up by it.
  int index;
  // An empty text marks a row that is only verified; the signing test tests the first character
  // and skips such a row.
  const char* secret_key;
  const char* public_key;
  // Has to decode to 32 bytes in each row that has a secret key, which the signing test asserts;
  // the verification test doesn't read it.
  const char* aux_rand;
  const char* message;
  const char* signature;
  // The expected outcome of parsing the key and verifying taken together, so it is false as well
  // where the key itself doesn't parse.
  bool verifies;
  bool pubkey_on_curve;
  // Printed after the index in the trace of a failing check.
  const char* comment;
};

// Two things depend on the layout of this table. MessagesOfAnyLength takes its key pair from
// kVectors[1] by position, and the signing test expects exactly 8 rows with a secret key, so
// adding or removing such a row means changing that count.
constexpr Vector kVectors[] = {
    {0, "0000000000000000000000000000000000000000000000000000000000000003", "F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9", "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000000000000000000000000000000000000000000000000000",
     "E907831F80848D1069A5371B402410364BDF1C5F8307B0084C55F1CE2DCA821525F66A4A85EA8B71E482A74F382D2CE5EBEEE8FDB2172F477DF4900D310536C0",
     true, true, ""},
    {1, "B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF", "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659", "0000000000000000000000000000000000000000000000000000000000000001", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6896BD60EEAE296DB48A229FF71DFE071BDE413E6D43F917DC8DCF8C78DE33418906D11AC976ABCCB20B091292BFF4EA897EFCB639EA871CFA95F6DE339E4B0A",
     true, true, ""},
    {2, "C90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B14E5C9", "DD308AFEC5777E13121FA72B9CC1B7CC0139715309B086C960E18FD969774EB8", "C87AA53824B4D7AE2EB035A2B5BBBCCC080E76CDC6D1692C4B0B62D798E6D906", "7E2D58D8B3BCDF1ABADEC7829054F90DDA9805AAB56C77333024B9D0A508B75C",
     "5831AAEED7B44BB74E5EAB94BA9D4294C49BCF2A60728D8B4C200F50DD313C1BAB745879A5AD954A72C45A91C3A51D3C7ADEA98D82F8481E0E1E03674A6F3FB7",
     true, true, ""},
    {3, "0B432B2677937381AEF05BB02A66ECD012773062CF3FA2549E44F58ED2401710", "25D1DFF95105F5253C4022F628A996AD3A0D95FBF21D468A1B33F8C160D8F517", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "7EB0509757E246F19449885651611CB965ECC1A187DD51B64FDA1EDC9637D5EC97582B9CB13DB3933705B32BA982AF5AF25FD78881EBB32771FC5922EFC66EA3",
     true, true, "test fails if msg is reduced modulo p or n"},
    {4, "", "D69C3509BB99E412E68B0FE8544E72837DFA30746D8BE2AA65975F29D22DC7B9", "", "4DF3C3F68FCC83B27E9D42C90431A72499F17875C81A599B566C9889B9696703",
     "00000000000000000000003B78CE563F89A0ED9414F5AA28AD0D96D6795F9C6376AFB1548AF603B3EB45C9F8207DEE1060CB71C04E80F593060B07D28308D7F4",
     true, true, ""},
    {5, "", "EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
     false, false, "public key not on the curve"},
    {6, "", "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "FFF97BD5755EEEA420453A14355235D382F6472F8568A18B2F057A14602975563CC27944640AC607CD107AE10923D9EF7A73C643E166BE5EBEAFA34B1AC553E2",
     false, true, "has_even_y(R) is false"},
    {7, "", "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "1FA62E331EDBC21C394792D2AB1100A7B432B013DF3F6FF4F99FCB33E0E1515F28890B3EDB6E7189B630448B515CE4F8622A954CFE545735AAEA5134FCCDB2BD",
     false, true, "negated message"},
    {8, "", "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769961764B3AA9B2FFCB6EF947B6887A226E8D7C93E00C5ED0C1834FF0D0C2E6DA6",
     false, true, "negated s value"},
    {9, "", "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "0000000000000000000000000000000000000000000000000000000000000000123DDA8328AF9C23A94C1FEECFD123BA4FB73476F0D594DCB65C6425BD186051",
     false, true, "sG - eP is infinite. Test fails in single verification if has_even_y(inf) is defined as true and x(inf) as 0"},
    {10, "", "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "00000000000000000000000000000000000000000000000000000000000000017615FBAF5AE28864013C099742DEADB4DBA87F11AC6754F93780D5A1837CF197",
     false, true, "sG - eP is infinite. Test fails in single verification if has_even_y(inf) is defined as true and x(inf) as 1"},
    {11, "", "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "4A298DACAE57395A15D0795DDBFD1DCB564DA82B0F269BC70A74F8220429BA1D69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
     false, true, "sig[0:32] is not an X coordinate on the curve"},
    {12, "", "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
     false, true, "sig[0:32] is equal to field size"},
    {13, "", "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
     false, true, "sig[32:64] is equal to curve order"},
    {14, "", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC30", "", "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
     false, false, "public key is not a valid X coordinate because it exceeds the field size"},    {15, "0340034003400340034003400340034003400340034003400340034003400340", "778CAA53B4393AC467774D09497A87224BF9FAB6F6E68B23086497324D6FD117", "0000000000000000000000000000000000000000000000000000000000000000",
     "",
     "71535DB165ECD9FBBC046E5FFAEA61186BB6AD436732FCCC25291A55895464CF6069CE26BF03466228F19A3A62DB8A649F2D560FAC652827D1AF0574E427AB63",
     true, true, "message of size 0 (added 2022-12)"},
    {16, "0340034003400340034003400340034003400340034003400340034003400340", "778CAA53B4393AC467774D09497A87224BF9FAB6F6E68B23086497324D6FD117", "0000000000000000000000000000000000000000000000000000000000000000",
     "11",
     "08A20A0AFEF64124649232E0693C583AB1B9934AE63B4C3511F3AE1134C6A303EA3173BFEA6683BD101FA5AA5DBC1996FE7CACFC5A577D33EC14564CEC2BACBF",
     true, true, "message of size 1 (added 2022-12)"},
    {17, "0340034003400340034003400340034003400340034003400340034003400340", "778CAA53B4393AC467774D09497A87224BF9FAB6F6E68B23086497324D6FD117", "0000000000000000000000000000000000000000000000000000000000000000",
     "0102030405060708090A0B0C0D0E0F1011",
     "5130F39A4059B43BC7CAC09A19ECE52B5D8699D1A71E3C52DA9AFDB6B50AC370C4A482B77BF960F8681540E25B6771ECE1E5A37FD80E5A51897C5566A97EA5A5",
     true, true, "message of size 17 (added 2022-12)"},
    {18, "0340034003400340034003400340034003400340034003400340034003400340", "778CAA53B4393AC467774D09497A87224BF9FAB6F6E68B23086497324D6FD117", "0000000000000000000000000000000000000000000000000000000000000000",
     "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999",
     "403B12B0D8555A344175EA7EC746566303321E5DBFA8BE6F091635163ECA79A8585ED3E3170807E7C03B720FC54C7B23897FCBA0E9D0B4A06894CFD249F22367",
     true, true, "message of size 100 (added 2022-12)"},
};

// Keypair signs 32-byte ids; the rows with messages of other lengths are signed
// by the library itself, from the keypair's secret, with the row's randomness.
TEST(Bip340, SigningVectorsReproduceTheSignature) {
  // Serves only the rows whose message isn't 32 bytes; the others are signed by Keypair alone.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  int signed_rows = 0;
  for (const Vector& v : kVectors) {
    if (*v.secret_key == '\0') continue;
    SCOPED_TRACE(std::to_string(v.index) + " " + v.comment);
    // Counted before the checks and before the early continue below, so that both ways of signing
    // add to the total.
    ++signed_rows;
    const auto secret = unhex(v.secret_key);
    auto kp = Keypair::from_secret(secret.data());
    ASSERT_TRUE(kp);
    // The public key is derived from the secret, so this catches a wrong derivation before any
    // signature is compared.
    EXPECT_EQ(bytes(kp->pubkey()), unhex(v.public_key));
    const auto msg = unhex(v.message);
    auto aux = unhex(v.aux_rand);
    // The signing calls get a bare pointer with no length, and BIP-340 auxiliary randomness is 32
    // bytes, so a shorter row would be read past its end.
    ASSERT_EQ(aux.size(), 32u);
    if (msg.size() == 32) {
      EXPECT_EQ(bytes(kp->sign(msg.data(), aux.data())), unhex(v.signature));
      continue;
    }
    secp256k1_keypair lib_kp;
    ASSERT_TRUE(secp256k1_keypair_create(ctx, &lib_kp, secret.data()));
    // The initializer sets the magic value the library checks and leaves the nonce function null,
    // which selects the library's BIP-340 nonce function.
    secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
    // The default nonce function takes its auxiliary randomness through ndata, which makes the
    // signature reproducible from the row.
    params.ndata = aux.data();
    std::array<uint8_t, 64> sig{};
    ASSERT_TRUE(secp256k1_schnorrsig_sign_custom(ctx, sig.data(), msg.data(), msg.size(), &lib_kp, &params));
    EXPECT_EQ(bytes(sig), unhex(v.signature));
  }
  // Rows 0 to 3 and 15 to 18. Without this count the test would also pass if the loop skipped
  // every row.
  EXPECT_EQ(signed_rows, 8);
  secp256k1_context_destroy(ctx);
}

// Parsing and verification are checked separately, so a row that fails shows whether the key or
// the signature was judged wrongly.
TEST(Bip340, VerificationMatchesEveryRow) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::to_string(v.index) + " " + v.comment);
    const auto pub = unhex(v.public_key);
    const auto msg = unhex(v.message);
    const auto sig = unhex(v.signature);
    auto key = parse_xonly_pubkey(pub.data());
    EXPECT_EQ(key.has_value(), v.pubkey_on_curve);
    // The check of key comes first because an empty optional must not be dereferenced. In rows 5
    // and 14 the key doesn't parse, so verified is false without verify_schnorr being called,
    // which is what those rows expect.
    const bool verified = key && verify_schnorr(sig.data(), msg.data(), msg.size(), *key);
    EXPECT_EQ(verified, v.verifies);
  }
}

// A secret is a scalar from 1 to n - 1, where n is the order of the group. The test tries both
// values just outside that range and the largest one inside it.
TEST(Keypair, RefusesSecretsOutsideTheGroup) {
  const auto zero = unhex("0000000000000000000000000000000000000000000000000000000000000000");
  // This is n itself, the first value too large; the next constant differs only in its last digit,
  // 0 instead of 1, and must be accepted.
  const auto order = unhex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  const auto order_minus_one = unhex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140");
  EXPECT_FALSE(Keypair::from_secret(zero.data()));
  EXPECT_FALSE(Keypair::from_secret(order.data()));
  EXPECT_TRUE(Keypair::from_secret(order_minus_one.data()));
}

TEST(Keypair, GeneratedKeysSignWithFreshRandomness) {
  const Keypair a = Keypair::generate();
  const Keypair b = Keypair::generate();
  // Two independently drawn keys are equal only with negligible probability, so equality would
  // mean that the generator repeats itself.
  EXPECT_NE(a.pubkey(), b.pubkey());
  auto pub = parse_xonly_pubkey(a.pubkey().data());
  ASSERT_TRUE(pub);
  std::array<uint8_t, 32> msg{};
  msg[0] = 1;
  const auto s1 = a.sign(msg.data());
  const auto s2 = a.sign(msg.data());
  EXPECT_NE(s1, s2);  // fresh auxiliary randomness each time
  EXPECT_TRUE(verify_schnorr(s1.data(), msg.data(), msg.size(), *pub));
  EXPECT_TRUE(verify_schnorr(s2.data(), msg.data(), msg.size(), *pub));
  // Changes one bit in the last byte, so s1 no longer matches the message although the key is the
  // right one.
  msg[31] ^= 1;
  EXPECT_FALSE(verify_schnorr(s1.data(), msg.data(), msg.size(), *pub));
  auto other = parse_xonly_pubkey(b.pubkey().data());
  ASSERT_TRUE(other);
  // The same flip again restores the message. The failure expected next can then come only from
  // the wrong key, not from a changed message.
  msg[31] ^= 1;
  EXPECT_FALSE(verify_schnorr(s1.data(), msg.data(), msg.size(), *other));
}

// The relay's own signatures: fresh kernel randomness as auxiliary data, and
// when the kernel gives none the library's signature without any, never a stop.
int refuse_aux_random(const char* where) { return std::string_view(where) == "key.aux_random" ? 1 : 0; }

// Makes three signatures over one message with one key: two with the hook out, which must differ,
// and one with the hook in, which must equal what the library makes without auxiliary data.
TEST(Keypair, OwnSignaturesUseKernelRandomnessAndGoWithoutItWhenItFails) {
  std::array<uint8_t, 32> secret{};
  // A small nonzero scalar is a valid secret, so the optional from from_secret holds a keypair and
  // can be dereferenced at once.
  secret[31] = 7;
  const Keypair key = *Keypair::from_secret(secret.data());
  std::array<uint8_t, 32> msg{};
  msg[3] = 9;
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_keypair kp;
  ASSERT_EQ(secp256k1_keypair_create(ctx, &kp, secret.data()), 1);
  secp256k1_xonly_pubkey pk;
  ASSERT_EQ(secp256k1_xonly_pubkey_parse(ctx, &pk, key.pubkey().data()), 1);
  // Verifies through the library and not through verify_schnorr, so that a mistake in the
  // project's own verification can't hide one in its signing.
  const auto verifies = [&](const std::array<uint8_t, 64>& sig) {
    return secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &pk) == 1;
  };

  const auto s1 = key.sign_own(msg.data());
  const auto s2 = key.sign_own(msg.data());
  // The message and key are the same, so only the auxiliary randomness can make the two signatures
  // differ.
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(verifies(s1));
  EXPECT_TRUE(verifies(s2));

  std::array<uint8_t, 64> without{};
  // With a null auxiliary pointer the signature depends on the key and message alone, so it can
  // serve as the exact expected value for s3.
  ASSERT_EQ(secp256k1_schnorrsig_sign32(ctx, without.data(), msg.data(), &kp, nullptr), 1);
  // The hook is shared by the whole process, so it is in place for one call only. The two
  // signatures above had to be made before this.
  fail_point_hook().store(&refuse_aux_random);
  const auto s3 = key.sign_own(msg.data());
  fail_point_hook().store(nullptr);
  // Equality shows more than that a signature came back: no other randomness was mixed in on the
  // fallback path.
  EXPECT_EQ(s3, without);
  EXPECT_TRUE(verifies(s3));
  secp256k1_context_destroy(ctx);
}

// Messages of other lengths, signed by the library directly, verify through
// verify_schnorr and fail once a byte changes.
TEST(VerifySchnorr, MessagesOfAnyLength) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // Row 1 supplies both halves of the pair: the secret for signing here and the public key for
  // verify_schnorr below.
  const auto secret = unhex(kVectors[1].secret_key);
  secp256k1_keypair kp;
  ASSERT_TRUE(secp256k1_keypair_create(ctx, &kp, secret.data()));
  // The vector from unhex is a temporary, but it lives until the end of this statement, which is
  // long enough for the parser to read its bytes.
  auto key = parse_xonly_pubkey(unhex(kVectors[1].public_key).data());
  ASSERT_TRUE(key);
  for (size_t len : {0, 1, 17, 32, 100, 1000}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> msg(len);
    // A fixed pattern that the cast wraps at 256: byte 0 is 3, byte 36 is 255 and byte 37 is 262 -
    // 256 = 6. Failures are therefore repeatable.
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
    std::array<uint8_t, 64> sig{};
    // ndata stays null here, so the same length gives the same signature in each run.
    secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
    ASSERT_TRUE(secp256k1_schnorrsig_sign_custom(ctx, sig.data(), msg.data(), msg.size(), &kp, &params));
    EXPECT_TRUE(verify_schnorr(sig.data(), msg.data(), msg.size(), *key));
    if (len > 0) {
      // Flips the top bit of the middle byte: byte 0 for length 1, byte 8 for length 17, byte 500
      // for length 1000.
      msg[len / 2] ^= 0x80;
      EXPECT_FALSE(verify_schnorr(sig.data(), msg.data(), msg.size(), *key));
    } else {
      // An empty message has no byte to change, so it is lengthened by one zero byte instead.
      // Verification has to take the length into account to refuse it.
      const uint8_t one = 0;
      EXPECT_FALSE(verify_schnorr(sig.data(), &one, 1, *key));
    }
  }
  secp256k1_context_destroy(ctx);
}

// Looks for positions that a draw leaves unwritten or fixed, which would show as the same value in
// all four draws, since each buffer starts zeroed.
TEST(RandomBytes, FillsEveryByte) {
  // Across a few draws of 64 bytes, each position takes more than one value.
  std::array<std::array<uint8_t, 64>, 4> draws{};
  for (auto& d : draws) random_bytes(d.data(), d.size());
  int constant_positions = 0;
  for (size_t i = 0; i < 64; ++i) {
    // A random position agrees across four draws with probability (1/256)^3, about 1 in 16.8
    // million.
    if (draws[0][i] == draws[1][i] && draws[1][i] == draws[2][i] && draws[2][i] == draws[3][i]) ++constant_positions;
  }
  // Allows up to three chance matches among the 64 positions, so the test practically never fails
  // by bad luck, while a run of four or more unfilled bytes still shows.
  EXPECT_LT(constant_positions, 4);
}

}  // namespace
}  // namespace kavro
