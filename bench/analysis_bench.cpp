// The cost of the analysis word per event, by content mix: analyze_record beside
// its floor (one Record::encode, which it always does), CLD2 alone on the text
// analyze_record would give it (its first 1024 characters), and the sentiment
// scorer alone (compound_score) beside its floor (the tokens alone: decoding,
// splitting, lower-casing and the all-caps test, without the rules); and the
// first call, which builds the tables, beside one pass over the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/language.h"
#include "analysis/sentiment.h"
#include "analysis/sentiment_tables.h"
#include "record/record.h"

namespace {
namespace analysis_bench {

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Repeats `unit` up to `bytes`, cut at a character boundary.
std::string fill(std::string_view unit, size_t bytes) {
  std::string out;
  while (out.size() <= bytes) out += unit;
  size_t cut = bytes;
  while (cut > 0 && is_continuation(out[cut])) --cut;
  out.resize(cut);
  return out;
}

// The first `chars` characters.
std::string first_chars(const std::string& text, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < chars; ++n) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
  }
  return text.substr(0, i);
}

const std::string kEnglish =
    "Spent the whole morning walking along the river with the dog, and honestly it was the best start to a "
    "week I have had in months. The light on the water was lovely, the coffee at the little stand was hot, "
    "and nobody asked me about work once. ";
const std::string kJapanese =
    "今日は朝から川沿いを犬と散歩しました。水面の光がとてもきれいで、小さな屋台のコーヒーも温かく、"
    "久しぶりに気持ちのいい一週間の始まりになりました。";
const std::string kReactionWords = "love this so much, great work, thank you! ";

struct Mix {
  const char* name;
  uint16_t kind;
  std::string content;
};

std::vector<Mix> mixes() {
  return {
      {"note_280_chars_english", 1, first_chars(fill(kEnglish, 400), 280)},
      {"1kb_english", 1, fill(kEnglish, 1024)},
      {"1kb_japanese", 1, fill(kJapanese, 1024)},
      {"3000_chars_english_cut", 1, first_chars(fill(kEnglish, 4000), 3000)},
      {"reaction_emoji", 7, "\U0001F44D\U0001F3FD"},
      {"reaction_100kb", 7, fill(kReactionWords, 100 * 1024)},
      {"reaction_4mb", 7, fill(kReactionWords, 4 * 1024 * 1024)},
  };
}

kavro::Event event_of(const Mix& mix) {
  kavro::Event e;
  e.id = std::string(64, 'a');
  e.pubkey = std::string(64, 'b');
  e.sig = std::string(128, 'c');
  e.created_at = 1700000000;
  e.kind = mix.kind;
  e.content = mix.content;
  e.tags = {{"p", std::string(64, 'd')}, {"t", "walks"}};
  return e;
}

void per_event(benchmark::State& state, size_t content_bytes) {
  state.counters["events/s/core"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content_bytes));
}

void BM_AnalyzeRecord(benchmark::State& state, const Mix& mix) {
  const kavro::Event event = event_of(mix);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::analyze_record(event));
  per_event(state, mix.content.size());
}

// The floor: the one encode analyze_record can't skip.
void BM_EncodeOnly(benchmark::State& state, const Mix& mix) {
  const kavro::Event event = event_of(mix);
  for (auto _ : state) benchmark::DoNotOptimize(kavro::Record::encode(event, kavro::kNoAnalysis));
  per_event(state, mix.content.size());
}

void BM_Cld2Alone(benchmark::State& state, const Mix& mix) {
  const std::string text = first_chars(mix.content, 1024);
  const kavro::LanguageDetector& detector = kavro::cld2_detector();
  for (auto _ : state) benchmark::DoNotOptimize(detector.detect(text));
  per_event(state, text.size());
}

// What the scorer is given: a reaction uncut, other text cut to 1024 characters.
std::string scored_text(const Mix& mix) { return mix.kind == 7 ? mix.content : first_chars(mix.content, 1024); }

void BM_CompoundScore(benchmark::State& state, const std::string& text) {
  kavro::SentimentAnalyzer::instance();
  for (auto _ : state) benchmark::DoNotOptimize(kavro::SentimentAnalyzer::compound_score(text));
  per_event(state, text.size());
}

// The floor: the tokens alone.
void BM_SentimentTokensOnly(benchmark::State& state, const std::string& text) {
  const kavro::CaseTables& cases = kavro::CaseTables::instance();
  for (auto _ : state) benchmark::DoNotOptimize(kavro::sentiment_tokens(text, cases));
  per_event(state, text.size());
}

// The first call's work: parsing the three sentiment texts and the case text.
void BM_FirstCallTableBuild(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavro::load_sentiment_tables(kavro::booster_and_special_text(),
                                                          kavro::embedded::vader_lexicon(),
                                                          kavro::embedded::emoji_utf8_lexicon()));
    benchmark::DoNotOptimize(kavro::load_case_tables(kavro::case_tables_text()));
  }
}
BENCHMARK(BM_FirstCallTableBuild)->Unit(benchmark::kMillisecond);

// Its floor: one pass over the same bytes, counting lines.
void BM_FirstCallFloorCountLines(benchmark::State& state) {
  const std::string_view texts[] = {kavro::booster_and_special_text(), kavro::embedded::vader_lexicon(),
                                    kavro::embedded::emoji_utf8_lexicon(), kavro::case_tables_text()};
  size_t bytes = 0;
  for (auto t : texts) bytes += t.size();
  for (auto _ : state) {
    size_t lines = 0;
    for (auto t : texts) lines += static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FirstCallFloorCountLines)->Unit(benchmark::kMillisecond);

const bool kRegistered = [] {
  static const std::vector<Mix> all = mixes();
  static std::vector<std::string> texts;
  texts.reserve(all.size() + 1);
  for (const Mix& mix : all) {
    texts.push_back(scored_text(mix));
    benchmark::RegisterBenchmark((std::string("BM_AnalyzeRecord/") + mix.name).c_str(), BM_AnalyzeRecord, mix);
    benchmark::RegisterBenchmark((std::string("BM_EncodeOnly/") + mix.name).c_str(), BM_EncodeOnly, mix);
    benchmark::RegisterBenchmark((std::string("BM_Cld2Alone/") + mix.name).c_str(), BM_Cld2Alone, mix);
  }
  // The "but" rule's index at its largest: a 4 MB reaction with a "but" in it.
  texts.push_back("but " + all.back().content);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string name = i < all.size() ? all[i].name : "reaction_4mb_with_but";
    benchmark::RegisterBenchmark(("BM_CompoundScore/" + name).c_str(), BM_CompoundScore, texts[i]);
    benchmark::RegisterBenchmark(("BM_SentimentTokensOnly/" + name).c_str(), BM_SentimentTokensOnly, texts[i]);
  }
  return true;
}();

}  // namespace analysis_bench
}  // namespace
