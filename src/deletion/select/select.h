// What a deletion by filter, age or ids is queued as, and the stored events a
// filter or a list of ids selects now (a dry run's count, a deletion frozen
// into picked events, an export's walk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/pending/seq_set.h"
#include "filter/filter.h"

namespace kavro {

class Store;

// The request's filter: the text's (every event without one), with an age
// setting `until` to now minus the age (0 when the age reaches past 1970).
// Needs a text, an age or both; an age and an "until" of the text together are
// refused, once the filter itself parsed.
Result<Filter> deletion_spec_from_args(std::optional<std::string_view> filter_text, std::optional<uint64_t> age,
                                       uint32_t now, const std::vector<std::string>& indexed_tags);

// What is queued for the filter: the events it selects now when it has a limit
// or wants one event per author, else the filter itself with its text ("{}"
// for an age alone) and, for an age, its until.
Result<SpecTarget> deletion_target_from_filter(const Store& store, Filter filter,
                                               std::optional<std::string_view> filter_text, bool age_given);

// The seqs of the stored events the filter selects, under one snapshot.
// Events a queued deletion hides are selected by a plain scan, not by the
// newest-per-author rule.
Result<SeqSet> select_events(const Store& store, const Filter& filter);

// One line of a list of ids: 64 hex digits, either case.
Result<Bytes32> parse_event_id_line(std::string_view line);

// The seqs of the listed events that are stored, under one snapshot; ids not
// stored are left out.
Result<SeqSet> select_by_ids(const Store& store, const std::vector<Bytes32>& ids);

}  // namespace kavro
