/*
 * Numbers JSON paths as they first appear and later maps those ids to byte order. Insertion keeps
 * index_ sorted, so a look-up is a binary search and the final ordering needs no sort.
 */
#include "skarvel/src/postings/indexing_context.h"

#include <algorithm>

namespace skarvel {

namespace {

// std::string's order is the bytes' (unsigned, a shorter prefix first).
bool path_before(const std::pair<std::string, uint32_t>& entry, std::string_view path) { return entry.first < path; }

}  // namespace

uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  const auto it = std::lower_bound(index_.begin(), index_.end(), path, path_before);
  if (it != index_.end() && it->first == path) return it->second;
  const auto id = static_cast<uint32_t>(paths_.size());
  paths_.emplace_back(path);
  // lower_bound gave the first entry not below path, so inserting there keeps the order.
  index_.emplace(it, std::string(path), id);
  return id;
}

PathToUnorderedId::Ordered PathToUnorderedId::unordered_id_to_ordered_id() const {
  // The look-up index is already the sorted list.
  Ordered out;
  out.ordered_id_to_path.reserve(index_.size());
  out.unordered_id_to_ordered_id.resize(index_.size());
  for (size_t ordered = 0; ordered < index_.size(); ++ordered) {
    out.ordered_id_to_path.push_back(index_[ordered].first);
    // Paths b then a get ids 0 and 1; sorted, a comes first, so this array becomes 1, 0.
    out.unordered_id_to_ordered_id[index_[ordered].second] = static_cast<uint32_t>(ordered);
  }
  return out;
}

}  // namespace skarvel
