/*
 * Takes an event from the duplicate lookup to its OK. accept_with_ticket looks the event up in the
 * store, then submits it with an EventTicket as the callback; the ticket answers refusals, expired
 * records and ephemeral events itself and passes other records to the writer along with a
 * TicketAnswer, which turns the write result into the OK. The id sits in an optional that is
 * emptied when the answer is given, so a holder destroyed with an id still inside knows that an
 * answer is owed.
 */
#include "relay/intake/ticket.h"

#include <array>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "log/log.h"
#include "record/record.h"
#include "relay/counters.h"
#include "relay/log_target.h"
#include "store/store.h"
#include "writer/handoff.h"

namespace kavro {

namespace {

void push_failure(OkQueue& oks, std::string id) {
  push_ok(oks, OkAnswer::failed(std::move(id), ErrorKind::store_failed));
}

constexpr OkText kFailed{false, {Reason::error, kStoreFailed}, ErrorKind::store_failed};
constexpr ReplyText kNoText{Reason::other, ""};

}  // namespace

OkText outcome_answer(const WriteResult& result, std::string_view id) {
  if (!result) {
    KLOG(Error, kRelayLog, "failed to store event {}: {}", id, result.error().one_line());
    relay_counters().error(ErrorSource::write).fetch_add(1, std::memory_order_relaxed);
    return kFailed;
  }
  switch (result->code) {
    case InsertOutcome::stored:
    case InsertOutcome::stored_older:
      return {true, kNoText};
    case InsertOutcome::duplicate:
      return {true, kAlreadyHave};
    case InsertOutcome::superseded:
      return {false, kHaveNewer};
    case InsertOutcome::expired:
      return {false, kExpired};
    case InsertOutcome::deleted:
      return {false, kDeleted};
    case InsertOutcome::error:
      break;
  }
  // The writer reports failures as errors, never as this code.
  KLOG(Error, kRelayLog, "failed to store event {}: the writer answered with an error code", id);
  relay_counters().error(ErrorSource::write).fetch_add(1, std::memory_order_relaxed);
  return kFailed;
}

OkAnswer outcome_ok(const WriteResult& result, std::string id) {
  const OkText ok = outcome_answer(result, id);
  // ErrorKind::other is the default of OkText::failure and here means that the store did not fail.
  // Superseded, expired and deleted events therefore keep their own refusal text below, and only
  // kFailed leaves through this line.
  if (ok.failure != ErrorKind::other) return OkAnswer::failed(std::move(id), ok.failure);
  return OkAnswer::of(std::move(id), ok.accepted, ok.reply);
}

bool is_already_stored(const Store& store, const Event& event) {
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 64> sig{};
  if (!decode_hex(event.id, id, HexLetters::either) || !decode_hex(event.sig, sig, HexLetters::either)) return false;
  auto txn = store.begin_read();
  if (!txn) return false;
  auto found = store.get_by_id(*txn, id.data());
  // Matching the id alone would accept a copy with a different signature as already held, without
  // that signature ever being checked.
  return found && found->has_value() && **found == sig;
}

// A moved-from TicketAnswer stays silent, because the move constructor resets the source's id.
TicketAnswer::~TicketAnswer() {
  if (id_ && oks_) push_failure(*oks_, std::move(*id_));
}

void TicketAnswer::operator()(WriteResult result) {
  if (!id_) invariant_failed("a ticket's answer was given twice");
  std::string id = std::move(*id_);
  id_.reset();
  push_ok(*oks_, outcome_ok(result, std::move(id)));
}

EventTicket::~EventTicket() {
  if (id_ && oks_) push_failure(*oks_, std::move(*id_));
}

// The reset is needed because moving the string out leaves the optional engaged: the destructor
// would then push a second answer with a moved-from id. Precondition: id_ is set.
std::string EventTicket::take_id() {
  std::string id = std::move(*id_);
  id_.reset();
  return id;
}

void EventTicket::on_prepared(Prepared prepared) {
  if (!id_) invariant_failed("a ticket was called without its id");
  switch (prepared.kind) {
    case Prepared::Kind::refused:
      push_ok(*oks_, refused_answer(take_id(), std::move(prepared)));
      return;
    case Prepared::Kind::verified:
      invariant_failed("a ticket was given an event verified but not encoded");
    case Prepared::Kind::encoded:
      break;
  }
  SharedRecord record = std::move(prepared.record);
  if (!record) invariant_failed("a ticket was given no record");
  // The event itself was moved into the request, so its expiration and kind are read back from the
  // encoded record.
  const std::optional<RecordView> view = Record::decode_header(*record);
  if (!view) invariant_failed("a record just encoded does not decode");

  // The current second already counts as expired: when unix_now() gives 1000, an expiration of
  // 1000 is refused and 1001 goes on.
  if (view->has_expiration && view->expiration <= unix_now()) {
    push_ok(*oks_, OkAnswer::refuse(take_id(), kExpired));
    return;
  }
  const uint16_t kind = view->kind();
  // Kinds 20000 to 29999 are ephemeral and never reach the writer, while 19999 and 30000 do. The
  // OK is positive even when live_ is null and nobody is told.
  if (kind >= 20000 && kind < 30000) {
    if (live_) live_->broadcast({LiveEntry{0, std::move(record), false}});
    push_ok(*oks_, OkAnswer::accept(take_id()));
    return;
  }
  // Sharing the TicketAnswer keeps the lambda copyable although TicketAnswer is not. If the last
  // copy is destroyed without being called, its destructor answers with a failure.
  auto reply = std::make_shared<TicketAnswer>(std::move(*id_), oks_);
  id_.reset();
  enqueue_timed(writer_, std::move(record), [reply](WriteResult r) { (*reply)(std::move(r)); });
}

std::optional<OkAnswer> accept_with_ticket(const Intake& intake, std::string id, Event event,
                                           const std::shared_ptr<OkQueue>& oks) {
  // Before any signature work: a re-sent event costs one index lookup.
  if (is_already_stored(*intake.writer.store(), event)) return OkAnswer::accept(std::move(id), kAlreadyHave);
  auto ticket = std::make_unique<EventTicket>(intake.writer, intake.live, id, oks);
  // The ticket is moved into the request, and this pointer is used only when the request comes
  // back, with the ticket alive inside `back`. After a successful submit it may dangle at any
  // moment. The ticket got a copy of `id`, so the text is still here for the shutdown answer.
  EventTicket* handle = ticket.get();
  std::optional<PrepareRequest> back =
      intake.preparers->submit(PrepareRequest{std::move(event), std::move(ticket), true, true});
  if (!back) return std::nullopt;
  // Refused: this answer is the only one, so the ticket must not add its own.
  handle->defuse();
  return OkAnswer::failed(std::move(id), ErrorKind::shutting_down);
}

}  // namespace kavro
