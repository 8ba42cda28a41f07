// Who may see a protected event: the one record-level test that every path
// sending or counting stored events for a client applies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "record/record.h"

namespace kavro {

// A connection's view of protected kinds, taken when a query or live
// subscription starts; later AUTHs don't change it. Absent (no Visibility at
// all) when no kind is protected: every record is visible then.
struct Visibility {
  // The protected kinds, sorted ascending, shared by every connection.
  std::shared_ptr<const std::vector<uint16_t>> protected_kinds;
  // The pubkeys the connection had proven when this was taken.
  std::vector<std::array<uint8_t, 32>> authenticated;
};

// Whether a client authenticated as `authenticated` may see the record: its
// kind is not protected, or it is the record's author or named by one of its
// "p" tags (a value stored as a pubkey; a p value in any other form grants
// nothing). Pure; takes no lock.
bool may_see_record(std::span<const uint16_t> protected_kinds, const RecordView& record,
                    std::span<const std::array<uint8_t, 32>> authenticated);

inline bool may_see_record(const Visibility& v, const RecordView& record) {
  return !v.protected_kinds || may_see_record(*v.protected_kinds, record, v.authenticated);
}

}  // namespace kavro
