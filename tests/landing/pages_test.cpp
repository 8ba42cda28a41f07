/*
 * Pins what render_pages builds from a PageSettings, the information document and the landing
 * page, along with a few text helpers and the bytes of the embedded images. Most page tests start
 * from base_settings, change a field or two, render through the two small wrappers and look for
 * exact substrings, so the order, spacing and escaping of the markup are part of what is checked.
 * The image tests read file headers by hand with the endian readers below. The later tests run
 * other programs; those that need Pillow or Chromium skip when it is absent, but fail on CI.
 */
#include "landing/pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "key/relay_key.h"
#include "landing/images.h"
#include "support/node_script.h"
#include "support/scratch_dir.h"
#include "support/paths.h"

namespace kavro {
namespace {

// The first BIP-340 signing vector's secret and its x-only public key.
constexpr char kSecret[] = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";
// Has to stay in step with kSecret: the expected documents end in this key as "self", while the
// renderer is handed only the RelayKey made from the secret.
constexpr char kSelf[] = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";
// NIP-19's example: a key and its npub.
constexpr char kOperator[] = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
// Must encode kOperator. The operator block is expected to carry both forms, this one in the link
// and the hex one in data-pubkey.
constexpr char kOperatorNpub[] = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";

// Fills in the raw secret and the key pair derived from it, so the two agree. Both results are
// dereferenced unchecked, which relies on kSecret being 64 hex digits and a valid secp256k1
// secret.
RelayKey relay_key() {
  RelayKey key;
  key.secret = *parse_hex32(kSecret);
  key.keypair = *Keypair::from_secret(key.secret.data());
  return key;
}

// Sets no image, search, negentropy, pubkey or contact, so those keep the defaults of
// PageSettings. The first document case shows what they amount to: own images, NIPs 50 and 77
// listed, and no pubkey or contact key. The numbers come back in kLimits, so change both together.
PageSettings base_settings() {
  PageSettings s;
  s.name = "Kavro";
  s.description = "A relay";
  s.software = "https://github.com/kavro-relay/kavro-relay";
  s.max_message_size = 4000000;
  s.max_subscriptions = 20;
  s.max_filters = 100;
  s.max_subid_length = 100;
  s.max_limit = 1000;
  s.default_limit = 100;
  s.max_future_seconds = 900;
  s.max_filter_values = 20000;
  s.version = "2.5.2";
  s.source_url = "https://github.com/kavro-relay/kavro-relay";
  return s;
}

constexpr char kRelayUrl[] = "wss://relay.example.com";
constexpr char kPublicUrl[] = "https://relay.example.com";

// The two URLs are separate because they end up in different places: relay_url is the address
// shown and the first relay asked for the operator's profile, public_url is the base of the image
// links.
RelayPages render(const PageSettings& s, std::string_view relay_url = kRelayUrl,
                  std::string_view public_url = kPublicUrl) {
  return render_pages(s, relay_key(), relay_url, public_url);
}

// Returns a copy of the page, because the RelayPages it is read from is a temporary that is gone
// once the return statement ends.
std::string landing(const PageSettings& s, std::string_view relay_url = kRelayUrl,
                    std::string_view public_url = kPublicUrl) {
  return *render(s, relay_url, public_url).landing;
}

// Counts matches that don't overlap, as the search resumes after the whole match: "aa" is found
// once in "aaa". The searched text must not be empty, since the position would then stop
// advancing.
size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Mirrors base_settings, with max_future_seconds appearing as created_at_upper_limit. The
// proof-of-work, auth and payment entries match no field set there. A case that changes a limit
// can't reuse this string.
const std::string kLimits =
    "\"limitation\":{\"max_message_length\":4000000,\"max_subscriptions\":20,\"max_filters\":100,"
    "\"max_subid_length\":100,\"max_limit\":1000,\"default_limit\":100,\"created_at_upper_limit\":900,"
    "\"min_pow_difficulty\":0,\"auth_required\":false,\"payment_required\":false,\"max_filter_values\":20000}";

// Compares whole documents, so a key that moves, appears or goes missing fails the case just as a
// wrong value does.
TEST(InformationDocument, HoldsItsKeysInOrderForEachSetting) {
  struct Case {
    const char* what;
    PageSettings settings;
    std::string public_url;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    Case c{"defaults: own images under the public URL", base_settings(), kPublicUrl, ""};
    // Assigned after the case is built because kLimits is a std::string and the text has to be
    // joined at run time.
    c.expected = "{\"name\":\"Kavro\",\"description\":\"A relay\",\"supported_nips\":[1,9,11,40,42,45,50,62,70,77],"
                 "\"version\":\"2.5.2\"," + kLimits +
                 ",\"software\":\"https://github.com/kavro-relay/kavro-relay\","
                 "\"icon\":\"https://relay.example.com/icon.png\",\"banner\":\"https://relay.example.com/banner.jpg\","
                 "\"self\":\"" + kSelf + "\"}";
    cases.push_back(c);
  }
  {
    Case c{"search and negentropy off, images off, empty name, no software", base_settings(), kPublicUrl, ""};
    // Turning search off takes 50 out of supported_nips, and turning negentropy off takes out 77.
    // The other numbers stay in the same order.
    c.settings.search = false;
    c.settings.negentropy = false;
    c.settings.icon.kind = PageImage::Kind::off;
    c.settings.banner.kind = PageImage::Kind::off;
    // An empty name is still written, as "name":"", whereas the images that are off and the unset
    // software lose their keys altogether.
    c.settings.name = "";
    c.settings.software.reset();
    c.expected = "{\"name\":\"\",\"description\":\"A relay\",\"supported_nips\":[1,9,11,40,42,45,62,70],"
                 "\"version\":\"2.5.2\"," + kLimits + ",\"self\":\"" + kSelf + "\"}";
    cases.push_back(c);
  }
  {
    Case c{"search only; a public URL with a path and a query", base_settings(), "http://relay.example.com:8080/a/b?c=d#e",
           ""};
    c.settings.negentropy = false;
    c.expected = "{\"name\":\"Kavro\",\"description\":\"A relay\",\"supported_nips\":[1,9,11,40,42,45,50,62,70],"
                 "\"version\":\"2.5.2\"," + kLimits +
                 ",\"software\":\"https://github.com/kavro-relay/kavro-relay\","
                 "\"icon\":\"http://relay.example.com:8080/icon.png\","
                 "\"banner\":\"http://relay.example.com:8080/banner.jpg\",\"self\":\"" + kSelf + "\"}";
    cases.push_back(c);
  }
  {
    Case c{"operator, contact, image URLs unchanged, JSON escaping", base_settings(), kPublicUrl, ""};
    c.settings.search = false;
    // The quote, the backslash and the tab must come out as JSON escapes, while the slash and the
    // angle brackets stay as they are. HTML escaping belongs to the page, not to the document.
    c.settings.name = "Quote \" back \\ slash / tab\t</script>";
    c.settings.pubkey = kOperator;
    c.settings.contact = "mailto:ops@example.com";
    // A configured image URL goes into the document untouched: the "&" isn't turned into an
    // entity, the upper-case scheme stays, and the public URL plays no part.
    c.settings.icon = {PageImage::Kind::url, "https://cdn.example.com/i.png?x=1&y=2"};
    c.settings.banner = {PageImage::Kind::url, "HTTP://cdn.example.com/b.jpg"};
    c.expected = "{\"name\":\"Quote \\\" back \\\\ slash / tab\\t</script>\",\"description\":\"A relay\","
                 "\"supported_nips\":[1,9,11,40,42,45,62,70,77],\"version\":\"2.5.2\"," + kLimits +
                 ",\"pubkey\":\"" + kOperator + "\",\"contact\":\"mailto:ops@example.com\","
                 "\"software\":\"https://github.com/kavro-relay/kavro-relay\","
                 "\"icon\":\"https://cdn.example.com/i.png?x=1&y=2\",\"banner\":\"HTTP://cdn.example.com/b.jpg\","
                 "\"self\":\"" + kSelf + "\"}";
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(*render(c.settings, kRelayUrl, c.public_url).information, c.expected);
  }
}

TEST(LandingPage, EscapesTheNameInTheTitleBothMetaTitlesAndTheHeadline) {
  PageSettings s = base_settings();
  s.name = "<b>Tom & \"Jerry's\"</b>";
  const std::string page = landing(s);
  const std::string escaped = "&lt;b&gt;Tom &amp; &quot;Jerry&#039;s&quot;&lt;/b&gt;";
  EXPECT_NE(page.find("<title>" + escaped + "</title>"), std::string::npos);
  EXPECT_NE(page.find("<meta property=\"og:title\" content=\"" + escaped + "\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"twitter:title\" content=\"" + escaped + "\">"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + escaped + "</h1>"), std::string::npos);
  // The count is exact, so another place that shows the name fails here, even an escaped one,
  // until it gets a check of its own.
  EXPECT_EQ(occurrences(page, escaped), 4u);
  // Searches the whole page, so the template itself can't use a bare <b> tag without breaking this
  // check.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(LandingPage, AnEmptyNameIsTitledNostrRelayAndAnEmptyDescriptionLeavesNoLead) {
  PageSettings s = base_settings();
  s.name = "";
  s.description = "";
  const std::string page = landing(s);
  EXPECT_NE(page.find("<title>Nostr Relay</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Nostr Relay</h1>"), std::string::npos);
  // The word must be missing from the entire page, styles and scripts included, which covers the
  // plain, og: and twitter: tags in one search.
  EXPECT_EQ(page.find("description"), std::string::npos);
  EXPECT_EQ(page.find("class=\"lead\""), std::string::npos);
}

TEST(LandingPage, HeadHoldsTheDescriptionIconAndPreviewInOrder) {
  PageSettings s = base_settings();
  s.description = "Fast & <small>";
  const std::string page = landing(s);
  // One unbroken run from the last title tag to the style element, so a tag added or moved in
  // between fails the test. The link preview is og.jpg here, not the banner.jpg that the document
  // names.
  const std::string head =
      "  <meta name=\"twitter:title\" content=\"Kavro\">"
      "\n  <meta name=\"description\" content=\"Fast &amp; &lt;small&gt;\">"
      "\n  <meta property=\"og:description\" content=\"Fast &amp; &lt;small&gt;\">"
      "\n  <meta name=\"twitter:description\" content=\"Fast &amp; &lt;small&gt;\">"
      "\n  <link rel=\"apple-touch-icon\" href=\"https://relay.example.com/icon.png\">"
      "\n  <meta property=\"og:image\" content=\"https://relay.example.com/og.jpg\">"
      "\n  <meta name=\"twitter:image\" content=\"https://relay.example.com/og.jpg\">"
      "\n  <style>";
  EXPECT_NE(page.find(head), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"twitter:card\" content=\"summary_large_image\">"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"lead\">Fast &amp; &lt;small&gt;</p>"), std::string::npos);
  EXPECT_NE(page.find("<img class=\"icon\" src=\"https://relay.example.com/icon.png\" alt=\"\">"), std::string::npos);
}

// The cases fix an order of choice for the preview: a usable banner URL, then the relay's own
// og.jpg if the public URL is http(s), then the icon. A banner URL that can't be used goes
// straight to the icon instead of og.jpg. The large card goes with a banner or og.jpg, the small
// one with an icon or no preview.
TEST(LandingPage, ImagesFollowTheIconAndBannerSettings) {
  struct Case {
    const char* what;
    PageImage icon, banner;
    std::string public_url;
    const char* preview;  // og:image, or null for none
    const char* card;
    // Stands for both the apple-touch-icon link and the icon image in the page body, which are
    // expected to come and go together.
    bool touch_icon;
  };
  // A default PageImage means the relay's own image, so only the other two states have to be
  // spelled out.
  const PageImage own{}, off{PageImage::Kind::off, ""};
  const std::vector<Case> cases = {
      {"icon off: no icon, the preview is the own og.jpg", off, own, kPublicUrl, "https://relay.example.com/og.jpg",
       "summary_large_image", false},
      {"banner off: still the own og.jpg and a large card", own, off, kPublicUrl, "https://relay.example.com/og.jpg",
       "summary_large_image", true},
      {"banner URL: that URL is the preview", own, {PageImage::Kind::url, "https://img.example.com/b.jpg"},
       kPublicUrl, "https://img.example.com/b.jpg", "summary_large_image", true},
      {"public URL with a path: scheme and authority only", own, own, "https://relay.example.com/x/y?z",
       "https://relay.example.com/og.jpg", "summary_large_image", true},
      {"a public URL that isn't http(s) gives no preview and a small card", off, off, "relay.example.com/x", nullptr,
       "summary", false},
      {"an icon URL alone is the preview when nothing else is", {PageImage::Kind::url, "https://img.example.com/i.png"},
       off, "relay.example.com", "https://img.example.com/i.png", "summary", true},
      {"an unusable banner URL leaves the page, not the document", own,
       {PageImage::Kind::url, "javascript:alert(1)"}, kPublicUrl, "https://relay.example.com/icon.png", "summary", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageSettings s = base_settings();
    s.icon = c.icon;
    s.banner = c.banner;
    const RelayPages pages = render(s, kRelayUrl, c.public_url);
    const std::string& page = *pages.landing;
    EXPECT_NE(page.find(std::string("<meta name=\"twitter:card\" content=\"") + c.card + "\">"), std::string::npos);
    if (c.preview) {
      EXPECT_NE(page.find(std::string("<meta property=\"og:image\" content=\"") + c.preview + "\">"), std::string::npos);
      EXPECT_NE(page.find(std::string("<meta name=\"twitter:image\" content=\"") + c.preview + "\">"),
                std::string::npos);
    } else if (c.icon.kind != PageImage::Kind::url) {
      EXPECT_EQ(page.find("og:image"), std::string::npos);
    }
    // Compares two bools, so the icon is checked for being absent as well as for being present.
    EXPECT_EQ(page.find("apple-touch-icon") != std::string::npos, c.touch_icon);
    EXPECT_EQ(page.find("<img class=\"icon\"") != std::string::npos, c.touch_icon);
    // Runs for each case, though it matters for the last one, where the script URL must not reach
    // the page in any form, not even escaped.
    EXPECT_EQ(page.find("javascript:"), std::string::npos);
  }
  // The document still carries the unusable banner setting as it is.
  PageSettings s = base_settings();
  s.banner = {PageImage::Kind::url, "javascript:alert(1)"};
  EXPECT_NE(render(s).information->find("\"banner\":\"javascript:alert(1)\""), std::string::npos);
}

TEST(LandingPage, ContactIsALinkOnlyWhenItIsOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mailto:ops@example.com", "<a href=\"mailto:ops@example.com\">ops@example.com</a>"},
      {"mailto:not an address", "mailto:not an address"},
      {"mailto:", "mailto:"},
      {"ops@example.com", "<a href=\"mailto:ops@example.com\">ops@example.com</a>"},
      {"MAILTO:ops@example.com", "MAILTO:ops@example.com"},
      {"https://example.com/contact?a=1&b=2",
       "<a href=\"https://example.com/contact?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener\">"
       "https://example.com/contact?a=1&amp;b=2</a>"},
      {"HTTP://Example.com", "<a href=\"HTTP://Example.com\" target=\"_blank\" rel=\"noopener\">HTTP://Example.com</a>"},
      {"  https://example.com  ",
       "<a href=\"https://example.com\" target=\"_blank\" rel=\"noopener\">https://example.com</a>"},
      {"javascript:alert('x')", "javascript:alert(&#039;x&#039;)"},
      {"<script>\"&'", "&lt;script&gt;&quot;&amp;&#039;"},
      {"a@b@c.d", "a@b@c.d"},
      {"@npub", "@npub"},
  };
  for (const auto& [contact, shown] : cases) {
    SCOPED_TRACE(contact);
    PageSettings s = base_settings();
    s.contact = contact;
    const std::string page = landing(s);
    // The tags on both sides are part of the search, so the link or text has to fill the span
    // completely and the contact has to come last in the footer.
    EXPECT_NE(page.find("<span class=\"sep\">\u00b7</span><span class=\"contact\">" + shown + "</span></footer>"),
              std::string::npos);
  }
  PageSettings s = base_settings();
  s.contact = "";
  EXPECT_EQ(landing(s).find("class=\"contact\""), std::string::npos);
}

TEST(LandingPage, OperatorBlockLinksTheNpubAndListsTheRelaysToAsk) {
  PageSettings s = base_settings();
  s.pubkey = kOperator;
  // The visible name is the first 12 characters of the npub, an ellipsis and the last 6; the link
  // has it in full. data-relays is a JSON array inside an attribute, so its quotes are entities,
  // and the relay's own address comes before the two public ones.
  const std::string expected =
      std::string("<a class=\"op glass\" id=\"op\" href=\"https://njump.me/") + kOperatorNpub +
      "\" target=\"_blank\" rel=\"noopener\" data-pubkey=\"" + kOperator +
      "\" data-relays=\"[&quot;wss://relay.example.com&quot;,&quot;wss://relay.damus.io&quot;,"
      "&quot;wss://purplepag.es&quot;]\">"
      "\n        <span class=\"avatar\"><img alt=\"\" referrerpolicy=\"no-referrer\" hidden></span>"
      "\n        <span class=\"op-text\"><span class=\"op-label\">Run by</span>"
      "<span class=\"op-name\">npub10elfcs4\u2026zvjptg</span></span>\n      </a>\n    </main>";
  EXPECT_NE(landing(s).find(expected), std::string::npos);

  // Over the onion service only the onion relay is asked.
  const std::string onion = landing(s, "ws://abcdefghijklmnop.onion", "http://abcdefghijklmnop.onion");
  // The closing bracket right after the entry shows that no other relay follows it in the list.
  EXPECT_NE(onion.find("data-relays=\"[&quot;ws://abcdefghijklmnop.onion&quot;]\""), std::string::npos);

  // A key that isn't 32 bytes of hex drops the block.
  for (std::string bad : {std::string(kOperator).substr(1), std::string(kOperator).substr(2),
                          std::string(kOperator) + "00", std::string(63, 'a') + "g", std::string()}) {
    SCOPED_TRACE(bad);
    // In order, the keys are 63 digits, 62 digits (31 bytes), 66 digits (33 bytes), 64 characters
    // ending in a "g", and empty. They cover odd length, both wrong sizes and a character that
    // isn't hex.
    s.pubkey = bad;
    EXPECT_EQ(landing(s).find("id=\"op\""), std::string::npos);
  }
}

TEST(LandingPage, AddressVersionAndFooterAreEscaped) {
  PageSettings s = base_settings();
  s.version = "2.5.2<x>";
  // The address appears as text and again in the data-copy attribute. An unescaped quote would end
  // that attribute early, so both places must hold the same escaped form.
  const std::string page = landing(s, "wss://relay.example.com/?a=\"1\"&b", kPublicUrl);
  const std::string addr = "wss://relay.example.com/?a=&quot;1&quot;&amp;b";
  EXPECT_NE(page.find("<div class=\"addr glass\"><code>" + addr + "</code><button class=\"copy\" type=\"button\" "
                      "data-copy=\"" + addr + "\">Copy</button></div>"),
            std::string::npos);
  // With no contact set, the footer closes directly after the version, so this also shows that no
  // separator is left behind.
  EXPECT_NE(page.find("<footer><a href=\"https://github.com/kavro-relay/kavro-relay\" target=\"_blank\" "
                      "rel=\"noopener\">Kavro Relay</a> <span class=\"version\">v2.5.2&lt;x&gt;</span></footer>"),
            std::string::npos);
}

TEST(LandingPage, TilesStartWithADashAndScriptsNeverWriteMarkup) {
  // The dash is what a visitor sees until a script fills in the numbers, or for good if scripts
  // don't run.
  const std::string page = landing(base_settings());
  for (const char* id : {"t-events", "t-open", "t-requests"})
    EXPECT_NE(page.find(std::string("<span class=\"v roll\" id=\"") + id + "\">\u2013</span>"), std::string::npos)
        << id;
  EXPECT_NE(page.find("<span class=\"roll\" id=\"t-answer\">\u2013</span><small>ms</small>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"status\" id=\"status\"><span class=\"dot\"></span><span id=\"state\">Online</span>"
                      "<span id=\"since\"></span></div>"),
            std::string::npos);
  // These are plain searches over the page, so even a comment in a script that mentions one of the
  // names fails.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.find("outerHTML"), std::string::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.find("document.write"), std::string::npos);
  // Counts tags without attributes. The opening and closing counts must match, so a stray closing
  // tag within a script is noticed.
  EXPECT_EQ(occurrences(page, "<script>"), 2u);
  EXPECT_EQ(occurrences(page, "</script>"), 2u);
}

TEST(SafeHttpUrl, AcceptsOnlyTrimmedHttpUrlsWithoutWhiteSpace) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://a.example/x", "https://a.example/x"},
      {"  https://a.example/x\n", "https://a.example/x"},
      {"\u00a0\u3000https://a.example/\u2003", "https://a.example/"},
      {"HtTpS://A.example", "HtTpS://A.example"},
      {"http://", "http://"},
      {"https://a.example/?q=\"<'>&", "https://a.example/?q=&quot;&lt;&#039;&gt;&amp;"},
      {"http:/a.example", std::nullopt},
      {"https:", std::nullopt},
      {"ftp://a.example", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {" javascript:https://x", std::nullopt},
      {"https://a.example/a b", std::nullopt},
      {"https://a.example/a\u00a0b", std::nullopt},
      {"https://a.example/a\u2028b", std::nullopt},
      {"https://a.example/a\u0085b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    // The result is already HTML-escaped, as the case with quotes and brackets shows. Escaping it
    // again would turn "&amp;" into "&amp;amp;".
    EXPECT_EQ(safe_http_url(in), out);
  }
}

TEST(TextHelpers, EscapeAbsoluteUrlEmailAndSeparators) {
  // The five markup characters become entities, the apostrophe in its numeric form, and bytes
  // outside ASCII pass through unchanged.
  EXPECT_EQ(escape_html("a\"b&c'd<e>f\u00e9"), "a&quot;b&amp;c&#039;d&lt;e&gt;f\u00e9");
  const std::vector<std::tuple<std::string, std::string>> urls = {
      {"https://h.example:1/p?q#f", "https://h.example:1/x"}, {"https://h.example?q", "https://h.example/x"},
      {"https://h.example#f", "https://h.example/x"},         {"https://h.example", "https://h.example/x"},
      {"h.example/p", "h.example/x"},                         {"", "/x"},
  };
  for (const auto& [base, out] : urls) EXPECT_EQ(absolute_url(base, "/x"), out) << base;

  // An address needs exactly one "@" with text before it, and a domain with a dot that is neither
  // its first nor its last character. Spaces, colons and slashes rule it out on either side.
  for (const char* yes : {"a@b.c", "first.last@sub.example.org", "x+tag@example.com"})
    EXPECT_TRUE(looks_like_email(yes)) << yes;
  for (const char* no : {"", "a", "@b.c", "a@", "a@b", "a@.b", "a@b.", "a@b@c.d", "a b@c.d", "a@b c.d", "a:b@c.d",
                         "a/b@c.d", "a@b/c.d", "a@b\u00a0.c"})
    EXPECT_FALSE(looks_like_email(no)) << no;

  // The separators are "@", ":" and "/". Unicode spaces count as space, but a letter outside ASCII
  // such as U+00E9 does not.
  for (const char* yes : {"a b", "a\tb", "a@b", "a:b", "a/b", "a\u3000b"}) EXPECT_TRUE(has_space_or_separator(yes));
  for (const char* no : {"", "abc", "a.b-c_d", "\u00e9"}) EXPECT_FALSE(has_space_or_separator(no));
}

TEST(Npub, EncodesNip19sExample) {
  EXPECT_EQ(npub_encode(*parse_hex32(kOperator)), kOperatorNpub);
}

TEST(Npub, MatchesNostrToolsOnAssortedKeys) {
  // All zeros and all ones are the two ends of the range, and both are encoded although neither is
  // a valid public key.
  std::vector<std::string> keys = {kOperator, kSelf, std::string(64, '0'), std::string(64, 'f')};
  // A fixed seed gives the same twelve keys on each run, so a mismatch can be reproduced. It must
  // not be zero, because the xorshift step below maps zero to zero.
  uint64_t x = 0x9e3779b97f4a7c15;
  for (int k = 0; k < 12; ++k) {
    std::array<uint8_t, 32> key{};
    for (auto& b : key) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    keys.push_back(to_hex(key));
  }
  // The keys travel as command arguments, and the script has to print one npub a line in the same
  // order. They are plain hex, so they need no quoting.
  std::string args = "npub_encode.mjs";
  for (const auto& k : keys) args += " " + k;
  auto run = test::run_e2e_script(args);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0);
  std::string expected;
  for (const auto& k : keys) expected += npub_encode(*parse_hex32(k)) + "\n";
  EXPECT_EQ(run.out, expected);
}

// ---- the images ----

uint32_t le32(std::string_view b, size_t at) {
  // Going through uint8_t keeps bytes from 0x80 up from being sign-extended where char is signed,
  // and the top byte is widened before the shift so that it can't reach the sign bit of an int.
  // For example, 28 00 00 00 reads as 40. There is no bounds check here or in the three readers
  // below, so callers check the size first.
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// The byte order of PNG fields: 00 00 00 B4 reads as 180.
uint32_t be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 | static_cast<uint8_t>(b[at + 1]) << 16 |
         static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]);
}
// The byte order of JPEG lengths and dimensions: 04 B0 reads as 1200.
uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

// The reference points into what static_images returns, which must outlive the call. With no match
// there is nothing to refer to, so the path is reported and the whole test program is stopped, not
// just the current test.
const StaticImage& image(std::string_view path) {
  for (const StaticImage& i : static_images())
    if (i.path == path) return i;
  ADD_FAILURE() << "no image " << path;
  std::abort();
}

TEST(StaticImages, HaveTheirPathsTypesAndLengths) {
  const std::vector<std::tuple<std::string_view, std::string_view, size_t>> expected = {
      {"/favicon.ico", "image/x-icon", 15086},
      {"/icon.png", "image/png", 5394},
      {"/banner.jpg", "image/jpeg", 124379},
      {"/og.jpg", "image/jpeg", 56677},
  };
  // Stops on a wrong count, because the loop indexes both lists by the same position. The order of
  // the images is therefore pinned too.
  ASSERT_EQ(static_images().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_images()[i].path, std::get<0>(expected[i]));
    EXPECT_EQ(static_images()[i].content_type, std::get<1>(expected[i]));
    EXPECT_EQ(static_images()[i].bytes.size(), std::get<2>(expected[i]));
  }
}

TEST(StaticImages, FaviconHoldsThree32BitBitmaps) {
  std::string_view ico = image("/favicon.ico").bytes;
  // 54 bytes cover the 6-byte header and three 16-byte directory entries, so the directory can be
  // read without going past the end.
  ASSERT_GE(ico.size(), 54u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);  // an icon
  ASSERT_EQ(le16(ico, 4), 3);
  const uint32_t sides[3] = {48, 32, 16};
  // The first bitmap must start right after the directory, at 6 + 48 = 54. Each pass moves this on
  // to the end of its bitmap, which rules out gaps, overlaps and another order.
  uint32_t next = 6 + 3 * 16;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(sides[i]);
    // Directory entries start at 6, 22 and 38. The size of the bitmap is 8 bytes into an entry and
    // its file offset 12 bytes in.
    const size_t e = 6 + 16 * i;
    EXPECT_EQ(static_cast<uint8_t>(ico[e]), sides[i]);
    EXPECT_EQ(static_cast<uint8_t>(ico[e + 1]), sides[i]);
    EXPECT_EQ(le16(ico, e + 6), 32);  // bits per pixel
    const uint32_t size = le32(ico, e + 8), offset = le32(ico, e + 12);
    EXPECT_EQ(offset, next);
    // Has to stop the test here, since the reads below rely on the offset just taken from the
    // file.
    ASSERT_LE(offset + size, ico.size());
    // A BITMAPINFOHEADER, not a PNG: width, doubled height, one plane, 32 bits, no compression.
    EXPECT_EQ(le32(ico, offset), 40u);
    EXPECT_EQ(le32(ico, offset + 4), sides[i]);
    EXPECT_EQ(le32(ico, offset + 8), 2 * sides[i]);
    EXPECT_EQ(le16(ico, offset + 12), 1);
    EXPECT_EQ(le16(ico, offset + 14), 32);
    EXPECT_EQ(le32(ico, offset + 16), 0u);
    // The mask has one bit per pixel, with rows padded to 4 bytes: 48 pixels need 79 / 32 = 2
    // words, or 8 bytes, while 32 and 16 pixels need 4 bytes.
    const uint32_t mask_row = (sides[i] + 31) / 32 * 4;
    // Header, 4 bytes per pixel, then the mask. For 48 pixels that is 40 + 9216 + 384 = 9640; the
    // smaller ones come to 4264 and 1128.
    EXPECT_EQ(size, 40 + sides[i] * sides[i] * 4 + mask_row * sides[i]);
    next = offset + size;
  }
  // Nothing may follow the last bitmap: 54 + 9640 + 4264 + 1128 = 15086, the length listed for the
  // favicon above.
  EXPECT_EQ(next, ico.size());
}

TEST(StaticImages, IconIsA180PixelRgbPng) {
  std::string_view png = image("/icon.png").bytes;
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: length, type, 13 bytes of data and
  // a checksum.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(be32(png, 8), 13u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 180u);
  EXPECT_EQ(be32(png, 20), 180u);
  EXPECT_EQ(static_cast<uint8_t>(png[24]), 8);   // bit depth
  EXPECT_EQ(static_cast<uint8_t>(png[25]), 2);   // RGB, no alpha
  EXPECT_EQ(static_cast<uint8_t>(png[28]), 0);   // not interlaced
  // The closing chunk has no data, so the file ends in its 4-byte type and 4-byte checksum, which
  // puts the type 8 bytes from the end.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST(StaticImages, BannerAndPreviewAreBaselineJfifJpegs) {
  for (auto [path, width, height] : {std::tuple<std::string_view, uint16_t, uint16_t>{"/banner.jpg", 1200, 800},
                                     {"/og.jpg", 1200, 630}}) {
    SCOPED_TRACE(path);
    std::string_view jpg = image(path).bytes;
    ASSERT_GE(jpg.size(), 20u);
    EXPECT_EQ(jpg.substr(0, 4), std::string_view("\xff\xd8\xff\xe0", 4));
    // The explicit length keeps the zero byte that ends the identifier; a view made from the
    // literal alone would stop before it.
    EXPECT_EQ(jpg.substr(6, 5), std::string_view("JFIF\0", 5));
    // Walk the segments up to the frame header.
    size_t at = 2;
    bool found = false;
    while (at + 4 <= jpg.size() && static_cast<uint8_t>(jpg[at]) == 0xFF) {
      const uint8_t marker = static_cast<uint8_t>(jpg[at + 1]);
      const uint16_t len = be16(jpg, at + 2);
      // C0 to CF are frame headers except for C4, C8 and CC, which have other uses. Any frame type
      // but C0 ends the test, so a progressive JPEG can't pass.
      if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
        FAIL() << "a frame other than baseline: marker " << int(marker);
      if (marker == 0xC0) {
        EXPECT_EQ(static_cast<uint8_t>(jpg[at + 4]), 8);  // precision
        EXPECT_EQ(be16(jpg, at + 5), height);
        EXPECT_EQ(be16(jpg, at + 7), width);
        EXPECT_EQ(static_cast<uint8_t>(jpg[at + 9]), 3);  // components
        found = true;
        break;
      }
      // The length counts its own two bytes but not the two of the marker. A first segment of
      // length 16 at position 2 leads to 2 + 2 + 16 = 20.
      at += 2 + len;
    }
    // Also catches a walk that ran out of data or landed on a byte that isn't a marker, as both
    // leave the loop without finding the frame.
    EXPECT_TRUE(found);
    EXPECT_EQ(jpg.substr(jpg.size() - 2), std::string_view("\xff\xd9", 2));
  }
}

// Debian's Pillow decodes every image whole: the padding hides nothing a reader trips on.
TEST(StaticImages, DecodeWholeWithPillow) {
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0) {
    // On CI a missing decoder is a failure, so that the check can't drop out unnoticed.
    if (test::on_ci()) FAIL() << "python3-pil is not installed";
    GTEST_SKIP() << "python3-pil is not installed";
  }
  std::string script = test::source_dir() + "/src/landing/images";
  // The Python code sits inside double quotes for the shell, so it uses only single quotes itself.
  // Calling load forces the pixels to be decoded, as open alone reads little more than the header.
  auto run = test::run_command(
      "cd '" + script + "' && /usr/bin/python3 -c \"\nfrom PIL import Image\n"
      "for n in ['favicon.ico', 'icon.png', 'banner.jpg', 'og.jpg']:\n"
      "    im = Image.open(n)\n    im.load()\n"
      "    sizes = sorted(im.info.get('sizes', [])) if n.endswith('.ico') else []\n"
      "    print(n, im.format, im.mode, im.size, sizes)\n\"");
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out,
            "favicon.ico ICO RGBA (48, 48) [(16, 16), (32, 32), (48, 48)]\n"
            "icon.png PNG RGB (180, 180) []\n"
            "banner.jpg JPEG RGB (1200, 800) []\n"
            "og.jpg JPEG RGB (1200, 630) []\n");
  // The committed files are the embedded bytes.
  for (const StaticImage& i : static_images()) {
    // Image paths begin with a slash, so they can be added straight to the directory: "/icon.png"
    // becomes ".../src/landing/images/icon.png".
    auto file = test::run_command("cat '" + script + std::string(i.path) + "'");
    EXPECT_EQ(file.out, i.bytes) << i.path;
  }
}

// ---- from a config file ----

// The document print_pages renders from a config: what serve takes of the
// settings, the version and the image settings' three states among them.
TEST(PagesFromConfig, TakeTheSettingsTheVersionAndTheImageStates) {
  ScratchDir dir;
  const std::string config = (dir.path() / "kavro-relay.toml").string();
  {
    // The inner block closes the stream, which puts the whole config on disk before the program
    // below opens it.
    std::ofstream out(config);
    out << "url = \"wss://relay.example.com\"\n"
           "data_dir = \"" << (dir.path() / "data").string() << "\"\n"
           "name = \"Conf\"\ndescription = \"From a file\"\n"
           "contact = \"ops@example.com\"\n"
           "pubkey = \"" << kOperator << "\"\n"
           "icon = \"\"\nbanner = \"https://img.example.com/b.jpg\"\n"
           "search = false\nnegentropy = true\nmax_subscriptions = 7\n";
  }
  // The config names no key, yet the output is expected to end in kSelf, so the program has to
  // render with the same test key.
  auto run = test::run_command(std::string("'") + test::beside_executable(KAVRO_PRINT_PAGES) + "' '" + config + "' information");
  ASSERT_EQ(run.status, 0) << run.out;
  // Compares everything ahead of the limits. With search off and negentropy on, 50 is missing and
  // 77 is present.
  EXPECT_EQ(run.out.substr(0, run.out.find(",\"limitation\"")),
            "{\"name\":\"Conf\",\"description\":\"From a file\",\"supported_nips\":[1,9,11,40,42,45,62,70,77],"
            "\"version\":\"2.5.2\"");
  // The comma ends the number, so 70 wouldn't be taken for 7.
  EXPECT_NE(run.out.find("\"max_subscriptions\":7,"), std::string::npos) << run.out;
  // The empty icon setting turns the icon off, so "banner" follows "software" with no icon key
  // between them.
  const std::string tail = std::string(",\"pubkey\":\"") + kOperator +
                           "\",\"contact\":\"ops@example.com\",\"software\":\"https://github.com/kavro-relay/kavro-relay\","
                           "\"banner\":\"https://img.example.com/b.jpg\",\"self\":\"" + kSelf + "\"}";
  // Nothing may follow the document, not even a newline.
  EXPECT_TRUE(run.out.ends_with(tail)) << run.out;
}

// ---- the page in a real browser ----

TEST(LandingPageInChromium, FillsRollsReconnectsAndShowsProfilesAsText) {
  if (std::system("test -x /usr/bin/chromium") != 0) {
    if (test::on_ci()) FAIL() << "chromium is not installed (scripts/setup.sh installs it)";
    GTEST_SKIP() << "chromium is not installed";
  }
  ScratchDir dir;
  // Joining the error stream to the output puts the script's own errors into the failure messages
  // below.
  auto run = test::run_e2e_script(std::string("landing_browser.mjs '") + test::beside_executable(KAVRO_PRINT_PAGES) + "' '" +
                                      dir.path().string() + "' 2>&1",
                                  "puppeteer-core");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("fail "), std::string::npos) << run.out;
  // Each check must show up as a complete "ok" line. Looking only for failures would miss a check
  // that was skipped or renamed in the script, so the names here and there have to match.
  for (const char* check : {"settings are literal text", "tiles filled", "tiles roll", "reels turn in place",
                            "reconnecting on 500", "reconnecting on a body that is not JSON", "back online",
                            "hostile display name is text", "javascript: picture ignored", "copy button",
                            "https picture used", "reduced motion", "canvas ready only with WebGL", "no script errors"})
    EXPECT_NE(run.out.find(std::string("ok ") + check + "\n"), std::string::npos) << check << "\n" << run.out;
  // The last line shows that the script reached its end instead of stopping partway after some
  // good results.
  EXPECT_TRUE(run.out.ends_with("done\n")) << run.out;
}

}  // namespace
}  // namespace kavro
