// The search run end to end: events stored by the writer and indexed by the
// indexer thread, searched through the port the relay uses, against brute
// force over every stored event.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unix_now.h"
#include "event/event.h"
#include "query/search_port.h"
#include "search_index/search_index.h"
#include "search_index/search_run.h"
#include "store/store.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/search_oracle.h"
#include <skarvel/searcher.h>
#include <skarvel/term.h>

namespace kavro {
namespace {

using test::SearchedStore;

// Its text isn't indexed (search_excluded_kinds); its names are.
constexpr uint16_t kExcludedKind = 1063;

// Packs a record's analysis by hand: bit 0 says a language is set, bits 8 to 23 hold its two
// letters, and the sentiment starts at bit 24. "en" gives 0x6e6501 below the sentiment. A null
// language leaves the low 24 bits zero; any other must have at least two characters, since both
// are read.
AnalysisWord analysis(const char* language, SentimentClass sentiment) {
  AnalysisWord w = static_cast<AnalysisWord>(sentiment) << 24;
  if (language) w |= 1u | static_cast<AnalysisWord>(language[0]) << 8 | static_cast<AnalysisWord>(language[1]) << 16;
  return w;
}

// Counts on into the next byte only while the byte before it is zero. An id starting 00 1f gives 8
// + 3 = 11, and the loop stops there because 1f isn't zero.
uint32_t leading_zero_bits(const std::array<uint8_t, 32>& id) {
  uint32_t n = 0;
  for (size_t i = 0; i < id.size() && (i == 0 || id[i - 1] == 0); ++i) n += static_cast<uint32_t>(std::countl_zero(id[i]));
  return n;
}

// A note whose id has at least `bits` leading zero bits, committed to in its nonce tag.
Bytes mined_note(const Author& a, uint64_t created_at, std::string content, uint32_t bits) {
  Event e;
  e.pubkey = a.hex();
  e.created_at = created_at;
  e.kind = 1;
  e.content = std::move(content);
  e.tags = {{"nonce", "0", std::to_string(bits)}};
  std::array<uint8_t, 32> id;
  // Each nonce changes the id, so this tries nonces until one id has enough zero bits, about
  // 2^bits tries on average. note() asks for 3 to 8 bits, which keeps it near 256 at most; every
  // further bit doubles the work.
  for (uint64_t n = 0;; ++n) {
    e.tags.back()[1] = std::to_string(n);
    id = e.compute_id();
    if (leading_zero_bits(id) >= bits) break;
  }
  e.id = to_hex(id);
  // The signature covers the raw id, so it can only be made once the loop has settled the nonce.
  // Changing any field after this would leave both id and signature wrong.
  e.sig = to_hex(a.key.sign(id.data()));
  return Record::encode(e, kNoAnalysis);
}

std::string id_of(const Bytes& record) { return to_hex(view_of(record).id(), 32); }

constexpr const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo",   "foxtrot", "golf",  "hotel",
                                  "india", "juliet", "kilo",   "lima",  "mike",   "november", "oscar", "papa"};

// Notes, profiles (some replaced), articles (some replaced), an excluded
// kind with names, reactions, facets of every condition, expired and
// later-expiring events and kind 5 deletions; then, with the index held,
// a tail of newer notes, old notes stored late, replacements and deletions
// of indexed events.
struct Corpus {
  // build() gives each author a name and a display name by index from arrays of six, so more
  // authors need longer arrays there.
  std::vector<Author> authors = std::vector<Author>(6);
  uint32_t now = unix_now();
  // Far enough back that everything build() stores lies in the past: its latest event is below
  // base + 2500.
  uint32_t base = now - 100000;
  uint32_t busy = base + 777;  // a second many notes share
  // The fixed seed repeats the draws from run to run of one build, while the timestamps move with
  // `now`. A draw added anywhere shifts all later ones, and with them the whole corpus.
  std::mt19937_64 rng{64};

  std::string words(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      // Squaring u favours the front of kWords, so there are common and rare words to search.
      // "alpha" needs u below 1/4 and is drawn 25% of the time; "papa" needs u * u of at least
      // 15/16 and comes up about 3%.
      std::string w = kWords[static_cast<size_t>(u * u * std::size(kWords))];
      if (rng() % 7 == 0) w[0] = static_cast<char>(w[0] - 32);  // Capitalised
      // Clearing bit 0x20 leaves a letter that is already a capital as it is, so this may follow
      // the capitalising above. The other way round, subtracting 32 from a capital would give a
      // character that is no letter.
      if (rng() % 11 == 0) std::transform(w.begin(), w.end(), w.begin(), [](char c) { return c & ~0x20; });
      out += (i ? (rng() % 9 == 0 ? ", " : " ") : "") + w;
    }
    if (rng() % 5 == 0) out += "!";
    return out;
  }
  // Draws a bound of 1 to 6 first and then an author below it, so low indexes write most: author 0
  // about 41% of the time, author 5 about 3%. Searches for distinct authors thus have many repeats
  // to drop.
  const Author& someone() { return authors[rng() % (1 + rng() % authors.size())]; }
  // One event in eight falls in the busy second, the rest in the 2000 seconds from base. The
  // crowded second gives ties in created_at, and searches whose since and until both include it.
  uint32_t when() { return rng() % 8 == 0 ? busy : base + static_cast<uint32_t>(rng() % 2000); }

  // One kind 1 note, with a facet now and then.
  Bytes note(uint32_t at, int i) {
    const Author& a = someone();
    std::string content = words(3 + rng() % 18);
    TagList tags;
    AnalysisWord word = kNoAnalysis;
    // The index picks the facet, so each one turns up about 13 times in the 170 indexed notes, and
    // remainders 0, 11 and 12 stay plain. The tail's notes start at 200, whose remainder 5 makes
    // it a proxied one.
    switch (i % 13) {
      case 1:
        tags.push_back({"t", "nostr"});
        break;
      case 2:
        content += " https://img.example/p" + std::to_string(i) + ".jpg";
        break;
      case 3:
        // Media named by a tag alone: unlike the image links in cases 2 and 4, nothing of it
        // stands in the text.
        tags.push_back({"imeta", "url https://v.example/c" + std::to_string(i) + ".mp4", "m video/mp4"});
        break;
      case 4:
        tags.push_back({"t", "nsfw"});
        content += " https://img.example/n" + std::to_string(i) + ".png";
        break;
      case 5:
        tags.push_back({"proxy", "https://fedi.example/" + std::to_string(i), "activitypub"});
        break;
      case 6:
        tags.push_back({"client", "kavro app", "kavroclient"});
        break;
      case 7:
        // Successive notes of this case are 13 apart, so i % 2 and i % 3 run through all six pairs
        // of language and sentiment: 7 gives "en" with 1, 20 gives "de" with 2, 33 gives "en" with
        // 0.
        word = analysis(i % 2 ? "en" : "de", static_cast<SentimentClass>(i % 3));
        break;
      case 8:
        word = analysis(nullptr, SentimentClass::Negative);
        break;
      case 9:
        // A day ahead, so the note carries an expiration but stays alive for the whole run.
        tags.push_back({"expiration", std::to_string(now + 86400)});
        break;
      case 10:
        // Returns at once because mined_note builds the whole event itself, with the nonce as its
        // only tag; a tag added above would be lost. For i = 10 it asks for 3 + 4 = 7 bits.
        return mined_note(a, at, content, 3 + i % 6);
      default:
        break;
    }
    return Record::encode(make_event(a, 1, at, std::move(tags), std::move(content)), word);
  }

  // The names go into the JSON unescaped, so they must hold no quotes or backslashes; words()
  // makes none.
  Bytes profile(size_t author, uint32_t at, const std::string& name, const std::string& display) {
    return make_record(authors[author], 0, at, {},
                       fmt::format(R"({{"name":"{}","display_name":"{}","about":"{}"}})", name, display, words(4)));
  }
  // Kind 30023 is addressable: for one author and one `d`, the version with the later created_at
  // replaces the earlier. build() uses this for its drafts, and a different `d` makes a separate
  // article.
  Bytes article(size_t author, uint32_t at, const std::string& d, const std::string& title) {
    return make_record(authors[author], 30023, at, {{"d", d}, {"title", title}}, words(12));
  }
  // Under NIP-09 a deletion counts only for its author's own events. build() picks the notes by
  // index, not by author, so whether one of them goes depends on whom someone() drew for it.
  Bytes deletion(size_t author, uint32_t at, const std::vector<Bytes>& of) {
    TagList tags;
    for (const Bytes& r : of) tags.push_back({"e", id_of(r)});
    return make_record(authors[author], 5, at, std::move(tags), "");
  }

  // The order of the steps makes the states under test: expired notes before the writer runs, the
  // indexed part before hold_index(), and the tail after it. An event moved across one of these
  // calls is tested in a different state.
  void build(SearchedStore& s) {
    // Expired by now, stored while they lived.
    std::vector<Bytes> expired;
    for (int i = 0; i < 4; ++i)
      expired.push_back(make_record(authors[i], 1, base + 100 + i, {{"expiration", std::to_string(now - 500)}},
                                    "alpha bravo expired " + words(3)));
    // The store is told it is now - 1000, before these notes expire at now - 500, so it takes them
    // as live. By the time of the searches they have been expired for over 500 seconds.
    s.store_direct(expired, now - 1000);
    s.start_writer();

    std::vector<Bytes> notes;
    // These also have to outnumber the 37 other events published before the index is held, since
    // TheKindRoutesArePutToTheTest needs kind 1 to make up at least half of the documents.
    for (int i = 0; i < 170; ++i) {
      notes.push_back(note(when(), i));
      s.publish(notes.back());
    }
    // The last name has 25 letters so that table() can look for it by a prefix of 21, and with a
    // longer word of 34 that it is itself only a prefix of.
    const char* names[] = {"alice", "alicia", "albert", "bob", "bobby", "supercalifragilisticexpia"};
    const char* displays[] = {"Alice Wonder", "Alicia Keys", "Albert Alpha", "Bob Builder", "Bobby Tables",
                              "Mary Poppins"};
    // Stored first and with an earlier created_at, these three are replaced by the profiles of the
    // next line. The query "oldalice" in table() looks for a name that is no longer current.
    for (size_t a = 0; a < 3; ++a) s.publish(profile(a, base + 10, std::string("old") + names[a], "Old Name"));
    for (size_t a = 0; a < authors.size(); ++a) s.publish(profile(a, base + 20 + a, names[a], displays[a]));
    for (size_t a = 0; a < 4; ++a) {
      s.publish(article(a, base + 300 + a, "post", "first draft alpha"));
      // Only authors 0 and 2 get a second draft here. Authors 1 and 3 keep the first, and author
      // 1's is replaced later, from the tail.
      if (a % 2 == 0) s.publish(article(a, base + 400 + a, "post", "second draft alpha"));
      s.publish(article(a, base + 500 + a, "other", "Alpha Centauri"));
    }
    for (int i = 0; i < 6; ++i)
      s.publish(make_record(authors[i % 3], kExcludedKind, when(), {{"name", "alice photo " + std::to_string(i)}},
                            "alpha bravo file " + words(2)));
    for (int i = 0; i < 10; ++i) s.publish(make_record(someone(), 7, when(), {{"e", id_of(notes[i])}}, "+"));
    s.publish(deletion(0, base + 1900, {notes[20], notes[21]}));
    s.publish(deletion(1, base + 1900, {notes[22]}));

    s.start_indexer();
    // From here on the index stands still: what is published next gets a seq it hasn't reached and
    // can be found only through the tail, until release_index().
    s.hold_index();

    // The tail.
    for (int i = 0; i < 24; ++i) s.publish(note(base + 2000 + static_cast<uint32_t>(rng() % 500), 200 + i));
    for (int i = 0; i < 6; ++i) s.publish(note(base - 5000 + i * 7, 300 + i));  // old, stored late
    // Shares the busy second with indexed notes, so ties in created_at run across the tail and the
    // index.
    for (int i = 0; i < 4; ++i) s.publish(note(busy, 400 + i));
    // The held index still has author 0 as "alice", so a search meets an indexed profile whose
    // replacement is only in the tail. The third draft and the deletion below do the same for an
    // article and for notes.
    s.publish(profile(0, base + 2100, "alison", "Alison New"));
    s.publish(article(1, base + 2100, "post", "third draft alpha"));
    s.publish(deletion(2, base + 2200, {notes[30], notes[31], notes[32]}));
  }
};

struct Case {
  std::string name;
  Filter filter;
};

// One store and corpus serve all tests of the suite.
// EverySearchEqualsTheOracleWithTheIndexBehindAndAfterItCatchesUp releases the index for good, so
// a test placed after it would find no held tail.
class SearchOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new SearchedStore({kExcludedKind});
    corpus_ = new Corpus();
    corpus_->build(*s_);
  }
  static void TearDownTestSuite() {
    delete s_;
    delete corpus_;
  }

  // The excluded kinds given here must repeat those SetUpTestSuite builds the store with, or the
  // filter and the index would disagree about which texts can be searched.
  static Filter filter(const std::string& json) {
    return test::as_relay_checks(filter_from_json(json, s_->index->tag_names), {kExcludedKind});
  }

  // Every filter's search through the port equals the oracle at both limits.
  static void expect_oracle(const std::vector<Case>& cases, const char* state) {
    const SearchPort& port = *s_->index;
    for (const Case& c : cases) {
      // At 4 the limit often cuts through a group of equal hits, the case compare_hits has to
      // allow for. At 500 it exceeds the roughly 250 events of the corpus, so complete answers are
      // compared.
      for (uint64_t limit : {uint64_t{4}, uint64_t{500}}) {
        SCOPED_TRACE(fmt::format("{}, {}, limit {}", state, c.name, limit));
        // The port and the oracle share this transaction and the one reading of the clock below.
        // With separate ones, a write or an expiry in between could make two right answers differ.
        Txn txn = must(s_->store->begin_read());
        const uint32_t now = unix_now();
        auto got = port.search(*s_->store, txn, c.filter, limit, now);
        // A failed search returns from the function and skips the remaining cases, while a
        // differing answer below is reported and the loop goes on.
        ASSERT_TRUE(got.ok()) << got.error().message();
        std::vector<uint64_t> seqs;
        for (const SearchHit& h : *got) seqs.push_back(h.seq);
        const std::string diff =
            test::compare_hits(test::expected_search(*s_->index, *s_->store, txn, c.filter, limit, now), seqs);
        EXPECT_TRUE(diff.empty()) << diff;
      }
    }
  }

  // The searches of the table: each text with every scope, by relevance and newest first.
  static std::vector<Case> table() {
    const Corpus& k = *corpus_;
    const std::string a0 = k.authors[0].hex(), a1 = k.authors[1].hex();
    // "zulu" isn't in kWords and so matches nothing, alone or beside "alpha". "expired" stands
    // only in the four notes whose expiration has passed.
    const std::vector<std::string> texts = {
        "alpha", "bravo charlie", "kilo", "papa", "ALPHA Bravo", "zulu", "alpha zulu", "expired",
        // excluded words, single and a group
        "alpha -bravo", "alpha -bravo-charlie", "alpha -zulu",
        // conditions, each variant and negated
        "alpha pow:5", "alpha -pow:5", "alpha media:true", "alpha media:false", "alpha -media:true",
        "alpha video:true", "alpha video:false", "alpha nsfw:false", "alpha nsfw:true",
        "alpha protocol:activitypub", "alpha -protocol:activitypub", "alpha protocol:nostr",
        "alpha client:kavroclient", "alpha -client:kavroclient", "alpha tag:t", "alpha -tag:t", "alpha tag:nonce",
        "alpha language:en", "alpha -language:EN", "alpha language:de", "alpha sentiment:positive",
        "alpha -sentiment:negative", "alpha sentiment:neutral", "alpha pow:3 media:false",
        // distinct authors
        "alpha distinct:author", "bravo -charlie distinct:author",
        // distinct authors among index hits alone: no tail article holds these
        "centauri distinct:author", "draft -third distinct:author"};
    // Each scope is a piece of JSON put before the search: either whole members with a trailing
    // comma, or members that end inside an opened search string, which the text then continues.
    const std::vector<std::string> scopes = {
        "",
        R"("kinds":[1],)",        // most of the documents: tested per hit
        R"("kinds":[30023],)",    // few: in the query
        R"("kinds":[1,30023],)",
        R"("kinds":[0],"search":"autocomplete:false )",  // a profile's text
        fmt::format(R"("authors":["{}","{}"],)", a0, a1),
        R"("#t":["nostr"],)",
        fmt::format(R"("since":{0},"until":{0},)", k.busy),  // both bounds inclusive
        fmt::format(R"("since":{},)", k.busy),
        fmt::format(R"("until":{},)", k.busy),
        fmt::format(R"("since":{},"until":{},)", k.base - 5000, k.base + 300),
    };
    std::vector<Case> out;
    // Every scope meets every text in both sorts: 11 x 39 x 2 = 858 filters, each searched at two
    // limits and in two states of the index. One more text adds 22 filters.
    for (const std::string& scope : scopes)
      for (const std::string& text : texts)
        for (const char* sort : {"", " sort:new"}) {
          // A scope may open the search text itself.
          const bool opens = scope.find("\"search\"") != std::string::npos;
          // For kinds [1], "alpha" and sort:new this gives {"kinds":[1],"search":"alpha
          // sort:new"}. A scope that opens the search gives
          // {"kinds":[0],"search":"autocomplete:false alpha"}, where a second "search" key would
          // otherwise appear.
          std::string json = "{" + scope + (opens ? "" : "\"search\":\"") + text + sort + "\"}";
          out.push_back({json, filter(json)});
        }
    // Hidden kinds, as the client protocol sets them on broad filters.
    for (const char* text : {"alpha", "alpha sort:new"}) {
      Filter f = filter(fmt::format(R"({{"search":"{}"}})", text));
      f.hidden_kinds.push_back(30023);
      // Sorted again after the push, so the list is in ascending order whatever kinds filter() had
      // already put there.
      std::sort(f.hidden_kinds.begin(), f.hidden_kinds.end());
      out.push_back({std::string("kind 30023 hidden: ") + text, std::move(f)});
    }
    // Autocomplete on names: kind 0 alone, with another kind, and on every kind.
    const std::vector<std::string> names = {
        "ali", "al", "alice", "bob", "wonder", "ALI", "alison", "oldalice", "ali -alicia", "ali -alicia-wonder",
        "ali distinct:author", "supercalifragilistice", "supercalifragilisticexpialidocious", "ali sort:new",
        "ali -supercalifragilisticexpia", "photo"};
    for (const std::string& n : names) {
      for (const char* scope : {R"("kinds":[0],)", R"("kinds":[0,1063],"search":"autocomplete:true )",
                                R"("kinds":[0,30023],"search":"autocomplete:true )",
                                R"("search":"autocomplete:true )"}) {
        const bool opens = std::string_view(scope).find("\"search\"") != std::string_view::npos;
        std::string json = std::string("{") + scope + (opens ? "" : "\"search\":\"") + n + "\"}";
        out.push_back({json, filter(json)});
      }
      Filter hidden = filter(fmt::format(R"({{"search":"autocomplete:true {}"}})", n));
      // Replaces the list instead of adding to it, so the excluded kind is the only hidden one;
      // with a single entry there is nothing to sort.
      hidden.hidden_kinds = {kExcludedKind};
      out.push_back({"autocomplete, excluded kind hidden: " + n, std::move(hidden)});
    }
    return out;
  }

  static SearchedStore* s_;
  static Corpus* corpus_;
};

SearchedStore* SearchOracle::s_ = nullptr;
Corpus* SearchOracle::corpus_ = nullptr;

// Guards the corpus, not the search: if its mix of kinds shifted, the table would still pass while
// both kind scopes took the same route.
TEST_F(SearchOracle, TheKindRoutesArePutToTheTest) {
  // kinds [1] covers more than half of the documents (tested per hit),
  // kinds [30023] less (a clause of the query).
  std::shared_ptr<const skarvel::Searcher> searcher = s_->index->reader.searcher();
  uint64_t total = 0;
  for (size_t i = 0; i < searcher->num_segments(); ++i) total += searcher->segment(i).num_docs();
  auto share = [&](uint64_t kind) {
    auto df = searcher->doc_freq(skarvel::Term::from_u64(s_->index->fields.kind, kind));
    EXPECT_TRUE(df.ok());
    // A failed count becomes a share of 0, and an empty index divides by 1 instead of 0; either
    // way the checks below fail rather than compare a meaningless number.
    return df.ok() ? static_cast<double>(*df) / static_cast<double>(std::max<uint64_t>(total, 1)) : 0.0;
  };
  EXPECT_GE(share(1), 0.5);
  EXPECT_LT(share(30023), 0.5);
  // With no article in the index, the [30023] scope would pass without its clause having selected
  // anything.
  EXPECT_GT(share(30023), 0.0);
}

TEST_F(SearchOracle, EverySearchEqualsTheOracleWithTheIndexBehindAndAfterItCatchesUp) {
  const std::vector<Case> cases = table();
  // If the index had already caught up, both passes would run in the same state and the merge with
  // the tail would go untested.
  EXPECT_LT(s_->index->indexed_up_to(), s_->next_seq()) << "the tail holds events";
  expect_oracle(cases, "index behind");
  s_->release_index();
  // Filters again: the excluded kinds and tag names are the index's own.
  expect_oracle(table(), "index caught up");
}

// ---- the comparison ----

// The collectors pick which members of the group cut by the limit the
// answer holds; everything else must be exact.
TEST(SearchOracleCompare, OnlyTheMembersOfTheLastGroupAreTheCollectorsChoice) {
  // The id and pubkey differ only in their first byte, and seq is narrowed to fit it, so the seqs
  // used here must stay below 256 to give distinct ids.
  auto hit = [](uint64_t seq, bool tail, float score, uint32_t created_at, uint8_t author) {
    test::ExpectedHit h;
    h.seq = seq;
    h.tail = tail;
    h.score = score;
    h.created_at = created_at;
    h.id[0] = static_cast<uint8_t>(seq);
    h.pubkey[0] = author;
    return h;
  };
  // `picked` holds positions in `order`, not seqs. The picks have to be copied before `order` is
  // moved away in the line after the loop.
  auto answer = [](Sort sort, bool distinct, std::vector<test::ExpectedHit> order, std::vector<size_t> picked) {
    test::ExpectedAnswer a;
    a.sort = sort;
    a.distinct_author = distinct;
    for (size_t i : picked) a.answer.push_back(order[i]);
    a.order = std::move(order);
    return a;
  };
  // Relevance: a tail hit, then scores 3, 2, 2, 2, 1; one author each but two.
  const std::vector<test::ExpectedHit> scored = {hit(100, true, 0, 50, 1), hit(1, false, 3, 40, 2),
                                                 hit(2, false, 2, 30, 3), hit(3, false, 2, 20, 4),
                                                 hit(4, false, 2, 10, 3), hit(5, false, 1, 60, 5)};
  // The cut after three falls within the hits of score 2 (seqs 2, 3 and 4), so any one of them may
  // come third. With four places two of them fit, and those must keep their order.
  const test::ExpectedAnswer three = answer(Sort::Relevance, false, scored, {0, 1, 2});
  const test::ExpectedAnswer four = answer(Sort::Relevance, false, scored, {0, 1, 2, 3});
  // Seqs 2 and 4 share author 3, so once 2 is in the answer only 3, by author 4, can fill the last
  // place; 4 would repeat an author.
  const test::ExpectedAnswer distinct = answer(Sort::Relevance, true, scored, {0, 1, 2, 3});
  // "new": created_at 30, 20, 20 (a tail hit and an index hit), 20, 10.
  const std::vector<test::ExpectedHit> timed = {hit(1, false, 0, 30, 1), hit(9, true, 0, 20, 2),
                                                hit(2, false, 0, 20, 3), hit(3, false, 0, 20, 4),
                                                hit(4, false, 0, 10, 5)};
  // The last group is created_at 20: tail hit 9 and index hits 2 and 3. The free choice is among
  // the index hits alone, so 3 may stand in for 2, but 9 can't be left out.
  const test::ExpectedAnswer by_time = answer(Sort::New, false, timed, {0, 1, 2});
  // `expected` is a reference to one of the answers above, which must therefore outlive the list
  // of cases.
  struct Case {
    const char* name;
    const test::ExpectedAnswer& expected;
    std::vector<uint64_t> got;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the answer", three, {100, 1, 2}, true},
      {"another member of the last group", three, {100, 1, 3}, true},
      {"the last member of the last group", three, {100, 1, 4}, true},
      {"members of the last group in order", four, {100, 1, 3, 4}, true},
      {"members of the last group out of order", four, {100, 1, 4, 3}, false},
      {"a member twice", four, {100, 1, 2, 2}, false},
      {"the tail after an index hit", three, {1, 100, 2}, false},
      {"a swap above the last group", three, {100, 2, 1}, false},
      {"a lower score", three, {100, 1, 5}, false},
      {"a hit that matches nothing", three, {100, 1, 99}, false},
      {"a hit short", three, {100, 1}, false},
      {"a hit more", three, {100, 1, 2, 3}, false},
      {"distinct: a new author of the group", distinct, {100, 1, 2, 3}, true},
      {"distinct: an author twice", distinct, {100, 1, 2, 4}, false},
      {"new: an index member in place of the other", by_time, {1, 9, 3}, true},
      {"new: the tail member dropped for index members after it", by_time, {1, 2, 3}, false},
      {"new: a member out of order", by_time, {1, 3, 9}, false},
      {"new: an older hit", by_time, {1, 9, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::compare_hits(c.expected, c.got).empty(), c.accepted) << test::compare_hits(c.expected, c.got);
  }
}

// ---- live agreement ----

// The three ways a search meets an event: in the tail (stored, not yet
// indexed), in the committed index, and live (Filter::matches on the
// record, what subscriptions test) must agree, word by word.
TEST(SearchAgreement, TheTailTheIndexAndTheLiveMatcherAgreeOnEveryWord) {
  SearchedStore s;
  s.start_writer();
  s.start_indexer();
  // Held before the first publish, so that all the records start out in the tail.
  s.hold_index();
  Author a;
  const uint32_t at = unix_now() - 100;
  // Lengths around the limit for a word: the one of 39 letters can be searched, while those of 40
  // and 41 are dropped from text and query alike.
  const std::string t39(39, 'k'), t40(40, 'm'), t41(41, 'n');
  // The queries below name these by position, so a new text belongs at the end; one inserted
  // earlier would shift the expected matches.
  const std::vector<std::string> contents = {
      "Hello WORLD",                                              // 0
      "Un café à Paris",                                          // 1
      "Die Straße ist lang",                                      // 2
      "long " + t39,                                              // 3
      "long " + t40,                                              // 4
      "long " + t41,                                              // 5
      "日本語のテキスト",                                         // 6
      "東京 タワー",                                              // 7
      "don't stop, e-mail me!",                                   // 8
      "see https://example.com/path?q=1 and https://img.example/pic.jpg",  // 9
      "gm nostr:npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6 and nostr:note1abc",  // 10
      "ÉCOLE Ærø Œuvre",                                          // 11
      "ПРИВЕТ Мир naïve",                                         // 12
      "#Relay @bob 2024 ﬁle",                                     // 13
  };
  std::vector<Bytes> records;
  std::vector<uint64_t> seqs;
  for (size_t i = 0; i < contents.size(); ++i) {
    records.push_back(make_record(a, 1, at + i, {}, contents[i]));
    seqs.push_back(s.publish(records.back()));
  }
  // Each query, with the events NIP-50 has it match (as indexes).
  struct Query {
    std::string text;
    // Must be ascending: `live` is built in record order and search() sorts its result, but the
    // list made from this one is compared as it stands.
    std::vector<size_t> want;
  };
  // Case, accents and ligatures fold together, so "strasse" finds "Straße" and "file" finds "ﬁle".
  // Words split at spaces and punctuation only: "don" is found in "don't", but "日本語" isn't found
  // inside the unbroken "日本語のテキスト".
  const std::vector<Query> queries = {
      {"hello", {0}},
      {"HELLO world", {0}},
      {"cafe", {1}},
      {"CAFÉ", {1}},
      {"café paris", {1}},
      {"strasse", {2}},
      {"straße", {2}},
      {"STRASSE", {2}},
      {t39, {3}},
      {"long", {3, 4, 5}},
      {"long " + t40, {3, 4, 5}},  // the long word is dropped from the search as from the text
      {"long " + t41, {3, 4, 5}},
      {"long -" + t39, {4, 5}},
      {"日本語のテキスト", {6}},
      {"日本語", {}},
      {"東京", {7}},
      {"タワー", {7}},
      {"don", {8}},
      {"e-mail", {8}},
      {"stop, me!", {8}},
      {"-stop gm", {10}},
      {"example.com", {9}},
      {"https://example.com/path", {9}},
      {"pic", {}},  // a media link is not text
      {"gm", {10}},
      {"nostr", {10}},
      {"ecole", {11}},
      {"école", {11}},
      {"aero", {11}},
      {"oeuvre", {11}},
      {"привет", {12}},
      {"МИР", {12}},
      {"naive", {12}},
      {"relay", {13}},
      {"#relay", {13}},
      {"bob", {13}},
      {"2024", {13}},
      {"file", {13}},
  };
  const SearchPort& port = *s.index;
  // Returns the seqs in ascending order, as only the set of matches matters here; the limit of 100
  // can't cut 14 records. An error fails the test through EXPECT and gives an empty list, since
  // ASSERT can't be used in a function that returns a value.
  auto search = [&](const Filter& f) {
    Txn txn = must(s.store->begin_read());
    auto got = port.search(*s.store, txn, f, 100, unix_now());
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message());
    std::vector<uint64_t> out;
    if (got.ok())
      for (const SearchHit& h : *got) out.push_back(h.seq);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<Filter> filters;
  std::vector<std::vector<uint64_t>> tail;
  for (const Query& q : queries) {
    filters.push_back(filter_from_json(fmt::format(R"({{"search":"{}"}})", q.text)));
    // A query left without terms would check no word at all. That is why the words of 40 and 41
    // letters are searched only together with "long".
    ASSERT_TRUE(filters.back().search && !filters.back().search->terms.empty()) << q.text;
    tail.push_back(search(filters.back()));
  }
  // indexed_up_to() is the first seq not yet indexed, so being equal to the first record's seq
  // still means that none of them is in the index.
  EXPECT_LE(s.index->indexed_up_to(), seqs.front()) << "all of them in the tail";
  s.release_index();
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i].text);
    std::vector<uint64_t> live, want;
    for (size_t r = 0; r < records.size(); ++r)
      if (filters[i].matches(view_of(records[r]))) live.push_back(seqs[r]);
    for (size_t r : queries[i].want) want.push_back(seqs[r]);
    EXPECT_EQ(live, want) << "live";
    EXPECT_EQ(tail[i], want) << "tail";
    EXPECT_EQ(search(filters[i]), want) << "index";
  }
}

// ---- more than the tail reaches ----

TEST(SearchOracleVolume, AnIndexBehindByMoreThanTheTailsDepthMissesTheGapBetweenThem) {
  SearchedStore s;
  s.start_writer();
  const std::string pk = Author().hex();
  const uint32_t at = unix_now() - 50000;
  std::vector<Bytes> first;
  for (int i = 0; i < 60; ++i) first.push_back(quick_record(pk, 1, at + i, {}, "volume alpha " + std::to_string(i)));
  s.publish_all(first);
  s.start_indexer();
  s.hold_index();
  // Read while the index is held, so it stays the lower end of the gap throughout the flood.
  const uint64_t up_to = s.index->indexed_up_to();
  std::vector<Bytes> flood;
  // 10300 notes against a tail of 10000 leave about 300 in the gap. Timestamps repeat after 5000
  // notes, but the number in the text then differs (5000 % 97 is 53), so no two notes are the same
  // event.
  for (int i = 0; i < 10300; ++i)
    flood.push_back(quick_record(pk, 1, at + 100 + i % 5000, {}, "volume bravo " + std::to_string(i % 97)));
  s.publish_all(flood);
  const uint64_t next = s.next_seq();
  ASSERT_GT(next - up_to, 10000u);
  const SearchPort& port = *s.index;
  for (const char* text : {"volume", "bravo", "alpha", "volume sort:new", "bravo sort:new", "bravo 42"}) {
    // 20 is cut from many matches; 20000 exceeds the 10360 events stored, so there the limit
    // leaves nothing out.
    for (uint64_t limit : {uint64_t{20}, uint64_t{20000}}) {
      SCOPED_TRACE(fmt::format("{}, limit {}", text, limit));
      Filter f = filter_from_json(fmt::format(R"({{"search":"{}"}})", text));
      Txn txn = must(s.store->begin_read());
      const uint32_t now = unix_now();
      auto got = port.search(*s.store, txn, f, limit, now);
      ASSERT_TRUE(got.ok()) << got.error().message();
      std::vector<uint64_t> hits;
      for (const SearchHit& h : *got) {
        hits.push_back(h.seq);
        // The gap is half open: up_to is the first seq the index lacks, and next - 10000 is the
        // first the tail reaches.
        EXPECT_FALSE(h.seq >= up_to && h.seq < next - 10000) << "seq " << h.seq << " lies in the gap";
      }
      const std::string diff = test::compare_hits(test::expected_search(*s.index, *s.store, txn, f, limit, now), hits);
      EXPECT_TRUE(diff.empty()) << diff;
    }
  }
  s.release_index();
  // Caught up, the gap is found again, as far as a run's 10000 index
  // documents reach.
  for (const char* text : {"bravo", "bravo sort:new"}) {
    SCOPED_TRACE(text);
    Filter f = filter_from_json(fmt::format(R"({{"search":"{}"}})", text));
    Txn txn = must(s.store->begin_read());
    const uint32_t now = unix_now();
    auto got = port.search(*s.store, txn, f, 20000, now);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<uint64_t> hits;
    size_t in_gap = 0;
    for (const SearchHit& h : *got) {
      hits.push_back(h.seq);
      in_gap += h.seq >= up_to && h.seq < next - 10000;
    }
    // All 10300 flood notes match, so the run's own cap and not the limit of 20000 decides the
    // count, and 300 matches stay out.
    EXPECT_EQ(hits.size(), kMaxSearchDocs);
    // By time the 300 oldest are left out, which are offsets 0 to 99 with three notes each. Of the
    // gap, the first 300 notes of the flood, those with offsets 100 to 299 therefore remain.
    EXPECT_GT(in_gap, 0u);
    const std::string diff = test::compare_hits(test::expected_search(*s.index, *s.store, txn, f, 20000, now), hits);
    EXPECT_TRUE(diff.empty()) << diff;
  }
}

}  // namespace
}  // namespace kavro
