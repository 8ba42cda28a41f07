/*
 * Keeps one process-wide list of lowercased hashtags, sorted so that a look-up can search it by
 * halves. The list is filled once, by whichever comes first: setting it, or the first read, which
 * takes the defaults. It doesn't change after that, so readers need no lock.
 */
#include "base/nsfw.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/unicode.h"

namespace kavro {

const std::vector<std::string>& default_nsfw_hashtags() {
  static const std::vector<std::string> words = {
      "nsfw", "adult", "nude", "nudes", "nudity", "sex",  "xxx",    "onlyfans", "porn", "porno",
      "boobs", "tits", "pussy", "cock", "milf",   "slut", "fetish", "hentai",   "loli"};
  return words;
}

namespace {
std::once_flag g_once;
std::vector<std::string> g_list;

void fill(const std::vector<std::string>& words) {
  g_list.clear();
  for (const auto& w : words) g_list.push_back(unicode_lowercase(w));
  std::sort(g_list.begin(), g_list.end());
  // unique drops only neighbours that are equal, so it needs the sort; words differing only in
  // case have become equal by now.
  g_list.erase(std::unique(g_list.begin(), g_list.end()), g_list.end());
}
}  // namespace

Status set_nsfw_hashtags(const std::vector<std::string>& words) {
  bool set = false;
  // The lambda runs only in the call that wins g_once; otherwise set stays false.
  std::call_once(g_once, [&] {
    fill(words);
    set = true;
  });
  if (!set) return Error("the nsfw hashtags can't be set: they were set or read already");
  return {};
}

const std::vector<std::string>& nsfw_hashtags() {
  std::call_once(g_once, [] { fill(default_nsfw_hashtags()); });
  return g_list;
}

bool is_nsfw_hashtag(std::string_view lowercase) {
  // The argument is compared as it stands: "Nsfw" would match nothing, since the entries are
  // lowercased.
  const auto& list = nsfw_hashtags();
  return std::binary_search(list.begin(), list.end(), lowercase, std::less<>());
}

}  // namespace kavro
