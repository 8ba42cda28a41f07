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

class SearchPort;
class Store;

// The request's filter: the text's (every event without one), with an age
// setting `until` to now minus the age (0 when the age reaches past 1970).
// Needs a text, an age or both; an age and an "until" of the text together are
// refused, once the filter itself parsed.
Result<Filter> deletion_spec_from_args(std::optional<std::string_view> filter_text, std::optional<uint64_t> age,
                                       uint32_t now, const std::vector<std::string>& indexed_tags);

// What is queued for the filter: the events it selects now (select_events,
// through `search` when given) when it has a limit or wants one event per
// author, else the filter itself with its text ("{}" for an age alone) and,
// for an age, its until.
Result<SpecTarget> deletion_target_from_filter(const Store& store, Filter filter,
                                               std::optional<std::string_view> filter_text, bool age_given,
                                               const SearchPort* search = nullptr);

// Whether select_events picks the filter's events through a search index
// given it: search words, no ids, and a limit, so that which events are
// picked depends on the search's order, as a REQ's answer does.
bool selects_through_index(const Filter& filter);

// The seqs of the stored events the filter selects, under one snapshot.
// Such a filter (selects_through_index) with `search` gets what a REQ with
// it returns, its limit the filter's: the search run over the index and the
// events it hasn't taken in yet, the kinds the index leaves out not
// searched; live events only. Otherwise every match (with a limit the
// newest), testing the words on each record; events a queued deletion hides
// are selected by that plain scan, not by a ranked sort or the
// newest-per-author rule.
Result<SeqSet> select_events(const Store& store, const Filter& filter, const SearchPort* search = nullptr);

// One line of a list of ids: 64 hex digits, either case.
Result<Bytes32> parse_event_id_line(std::string_view line);

// The seqs of the listed events that are stored, under one snapshot; ids not
// stored are left out.
Result<SeqSet> select_by_ids(const Store& store, const std::vector<Bytes32>& ids);

}  // namespace kavro
