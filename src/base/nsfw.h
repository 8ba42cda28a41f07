// The hashtags that mark an event as not safe for work: a process-wide list, set once
// at start-up (lower-cased, sorted by bytes, de-duplicated) and read without locking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro {

// The setting's default word list, in its order.
const std::vector<std::string>& default_nsfw_hashtags();

// Sets the list from the setting's words. Fails, changing nothing, once the list
// was set or read (a read fills it with the default).
Status set_nsfw_hashtags(const std::vector<std::string>& words);

// The list; the default words when it was never set.
const std::vector<std::string>& nsfw_hashtags();

// Whether a lower-cased hashtag is in the list (by bisection).
bool is_nsfw_hashtag(std::string_view lowercase);

}  // namespace kavro
