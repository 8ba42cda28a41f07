// The search benchmarks' words: wamerican's list (/usr/share/dict/words,
// possessives left out) drawn by Zipf's law (s = 1, the rank shuffled so
// that it is unrelated to alphabetical order), and note texts made of them
// with some capitals and commas. The engine's benchmarks and the relay's
// share it, so it includes nothing of either.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kavro::bench {

// The word list; exits 2 naming the package when it is missing.
inline std::vector<std::string> dictionary_words() {
  std::ifstream in("/usr/share/dict/words");
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w);) {
    if (!w.empty() && w.find('\'') == std::string::npos) words.push_back(w);
  }
  if (words.empty()) {
    std::fprintf(stderr, "%s: no words in /usr/share/dict/words (install wamerican)\n", program_invocation_short_name);
    std::exit(2);
  }
  return words;
}

class ZipfWords {
 public:
  // Shuffles the ranks with `rng`.
  ZipfWords(std::vector<std::string> words, std::mt19937_64& rng) : words_(std::move(words)) {
    std::vector<double> weights(words_.size());
    for (size_t i = 0; i < words_.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    std::shuffle(weights.begin(), weights.end(), rng);
    zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  const std::string& draw(std::mt19937_64& rng) { return words_[zipf_(rng)]; }

  // `words` drawn words (fewer where the next would pass `max_chars` with
  // the closing full stop), a comma before about one in nine, about one in
  // thirteen capitalised, then ".".
  std::string text(std::mt19937_64& rng, size_t words, size_t max_chars = SIZE_MAX) {
    std::string out;
    for (size_t w = 0; w < words; ++w) {
      std::string piece = w == 0 ? "" : (rng() % 9 == 0) ? ", " : " ";
      std::string word = draw(rng);
      if (rng() % 13 == 0 && !word.empty())
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      piece += word;
      if (out.size() + piece.size() + 1 > max_chars) break;
      out += piece;
    }
    out += '.';
    return out;
  }

 private:
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> zipf_;
};

}  // namespace kavro::bench
