#include "skarvel-columnar/dictionary.h"

#include <algorithm>
#include <string_view>

#include "skarvel-fst/raw/build.h"
#include "skarvel-sstable/writer.h"

namespace skarvel::columnar {
namespace {

std::string_view view(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Appends what the table's writer writes to the column's bytes.
class AppendSink final : public fst::ByteSink {
 public:
  explicit AppendSink(std::vector<uint8_t>& out) : out_(&out) {}
  Result<void> write(std::span<const uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace

Result<TermOrdinalMapping> write_sorted_dictionary(std::span<const DictionaryTerm> terms, std::vector<uint8_t>& out) {
  // Only (pointer, length, id) triples are sorted; the bytes stay where they lie.
  std::vector<DictionaryTerm> sorted(terms.begin(), terms.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const DictionaryTerm& a, const DictionaryTerm& b) { return view(a.bytes) < view(b.bytes); });
  TermOrdinalMapping mapping(terms.size(), UINT32_MAX);
  AppendSink sink(out);
  sstable::SSTableWriter table(sink, sstable::ValueKind::kVoid);
  for (uint32_t ord = 0; ord < sorted.size(); ++ord) {
    const uint32_t id = sorted[ord].unordered_id;
    SKARVEL_CHECK(id < mapping.size() && mapping[id] == UINT32_MAX,
                  "write_sorted_dictionary: unordered ids number the values 0 to n - 1");
    mapping[id] = ord;
    SKARVEL_TRY(table.insert(view(sorted[ord].bytes)));
  }
  SKARVEL_TRY(table.finish());
  return mapping;
}

}  // namespace skarvel::columnar
