// What the store is told by the settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wot/wot.h"

namespace kavro {

struct Config;
class DerivedData;

struct StoreSettings {
  // Multi-letter tag names to index, sorted, without duplicates.
  std::vector<std::string> indexed_tags;
  bool history = true;
  // Kinds whose versions get no history, sorted.
  std::vector<uint16_t> history_excluded_kinds{30382, 30383, 30384, 30385};
  uint64_t history_max_versions = 20;
  // None: the web of trust is off.
  std::optional<WotParams> wot;
  // What the ranked sorts are built with.
  uint32_t hot_half_life = 86400;
  uint64_t rank_step_thousandths = 50;
  // The engagement entries one step of a rank walk re-applies (wot_budget).
  uint64_t walk_budget = 10000;
  // Opening reads only the header of the deletion filter's file and leaves
  // its words to the catch-up (drain_deletion_kinds), so that the store opens
  // without a page fault for each page of them; for a caller that starts the
  // deletion-filter thread. Otherwise they are taken as the store opens.
  bool deletion_filter_words_later = false;
  // The ranking side of inserts and removals (store/hooks.h); null runs
  // without one. Given with the settings so that it is there before opening
  // writes anything.
  std::shared_ptr<DerivedData> derived;

  // From the settings (config/store_settings.cpp: only the edge reads the
  // settings): the tag names checked and ordered, the history values, and the
  // web-of-trust and ranking parameters in the integer forms computed with.
  static Result<StoreSettings> from_config(const Config& config);
};

}  // namespace kavro
