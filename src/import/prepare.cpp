/*
 * Each imported line is parsed, filtered and encoded here, and ends as a record, a duplicate or a
 * refusal with its reason. The batch entry point opens one read snapshot and hands the lines, in
 * order, to prepare_line. That looks for a stored copy before verifying, so an event found in the
 * store costs no signature check. The encoder comes last because it relies on a well-formed event,
 * and what it throws is caught per line.
 */
#include "import/prepare.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <optional>
#include <utility>

#include "analysis/analysis.h"
#include "base/fail_point.h"
#include "base/text.h"
#include "event/event.h"
#include "import/log_target.h"
#include "key/key.h"
#include "log/log.h"
#include "store/store.h"

namespace kavro {

namespace {


ImportPrepared refused(std::string text) {
  ImportPrepared p;
  p.kind = ImportPrepared::Kind::Refused;
  p.refusal = std::move(text);
  return p;
}

bool is_ephemeral(uint16_t kind) { return kind >= 20000 && kind <= 29999; }

// Whether the event with this id and this very signature is stored; only a
// lowercase-hex id and sig are looked up, whatever the other fields hold.
bool is_stored(const Store& store, Txn& txn, const Event& event) {
  // A signature is 64 bytes, so 128 hex digits, while parse_hex32 yields 32 bytes. The length test
  // also lets both halves be cut at digit 64 without substr throwing.
  if (event.sig.size() != 128) return false;
  auto id = parse_hex32(event.id);
  auto sig_high = parse_hex32(std::string_view(event.sig).substr(0, 64));
  auto sig_low = parse_hex32(std::string_view(event.sig).substr(64));
  if (!id || !sig_high || !sig_low) return false;
  auto stored = store.get_by_id(txn, id->data());
  // A failed lookup and an absent id both count as not stored, so the line goes on to the checks.
  if (!stored || !*stored) return false;
  const std::array<uint8_t, 64>& sig = **stored;
  // An equal id is not enough: an event with another signature goes on to the checks instead of
  // passing for a duplicate.
  return std::equal(sig_high->begin(), sig_high->end(), sig.begin()) &&
         std::equal(sig_low->begin(), sig_low->end(), sig.begin() + 32);
}

ImportPrepared prepare_line(const Store& store, Txn* snapshot, bool verify, std::string_view line) {
  auto read = Event::from_json(line);
  if (!read) return refused("not a NIP-01 event");
  const Event& event = *read;
  if (is_ephemeral(event.kind)) return refused("ephemeral");
  if (snapshot != nullptr && is_stored(store, *snapshot, event)) {
    ImportPrepared p;
    p.kind = ImportPrepared::Kind::Duplicate;
    return p;
  }
  if (verify) {
    // The Schnorr test takes its signature, id and key from this result, so it can only run after
    // check() succeeds.
    auto checked = event.check();
    if (!checked) return refused(checked.error().message());
    if (!verify_schnorr(checked->sig.data(), checked->id.data(), checked->id.size(), checked->parsed_pubkey)) {
      return refused("invalid: bad signature");
    }
  } else if (auto form = event.check_form(); !form) {
    // The encoder's precondition is a well-formed event, verified or not.
    return refused(form.error().message());
  }
  // A failure while encoding costs this line only: the relay may be importing
  // through its control socket, and must go on serving.
  try {
    if (fail_point(kImportEncodeFailPoint) != 0) throw std::runtime_error("failed at its fail point");
    ImportPrepared p;
    p.kind = ImportPrepared::Kind::Encoded;
    p.record = std::make_shared<const std::string>(analyze_record(event));
    return p;
  } catch (const std::exception& e) {
    KLOG(Error, kImportLog, "encoding the imported event {} failed: {}", event.id, e.what());
  } catch (...) {
    KLOG(Error, kImportLog, "encoding the imported event {} failed", event.id);
  }
  return refused("error: failed to store event");
}

}  // namespace

// The view points into the holder or the borrowed buffer, so it must not outlive them.
std::string_view ImportLine::text() const {
  return std::visit(
      [](const auto& h) -> std::string_view {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<const std::string>>) {
          // A null shared pointer reads as an empty line.
          return h ? std::string_view(*h) : std::string_view();
        } else {
          return h;
        }
      },
      text_);
}

std::vector<ImportPrepared> prepare_import_lines(const Store& store, bool verify, const std::vector<ImportLine>& lines) {
  std::optional<Txn> snapshot;
  if (auto txn = store.begin_read()) {
    snapshot.emplace(std::move(txn).value());
  } else {
    KLOG(Warn, kImportLog, "no read snapshot for the import batch, so no duplicate check: {}", txn.error().message());
  }
  std::vector<ImportPrepared> out;
  out.reserve(lines.size());
  for (const ImportLine& line : lines) {
    out.push_back(prepare_line(store, snapshot ? &*snapshot : nullptr, verify, line.text()));
  }
  return out;
}

}  // namespace kavro
