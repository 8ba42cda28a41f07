// Why a document scored what it did: a tree of (value, description) nodes,
// children in the order they were added, with optional context lines.
#pragma once

#include <skarvel/docset.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skarvel {

class Explanation {
 public:
  // A leaf: no details, no context.
  Explanation(std::string description, Score value) : value_(value), description_(std::move(description)) {}

  Score value() const { return value_; }
  const std::string& description() const { return description_; }
  // None until the first child is added.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  void add_detail(Explanation child);
  // Appends the leaf (description, value).
  void add_const(std::string description, Score value) { add_detail(Explanation(std::move(description), value)); }
  void add_context(std::string line);

  bool operator==(const Explanation&) const = default;

 private:
  Score value_;
  std::string description_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace skarvel
