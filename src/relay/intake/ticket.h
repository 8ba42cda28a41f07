// The duty to answer one EVENT on the ticket path (no write-policy plugin): the
// duplicate check before any other work, the ticket that goes with the event
// through the preparers and the writer, and the OK flag and text of every
// outcome. Each EVENT handed to intake gets exactly one OkAnswer: a ticket or
// a TicketAnswer released while it still holds its id answers
// "error: failed to store event" itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "event/event.h"
#include "relay/intake/ok_answer.h"
#include "relay/intake/preparers.h"
#include "writer/request.h"

namespace kavro {

class Store;

inline constexpr ReplyText kAlreadyHave{Reason::duplicate, "duplicate: already have this event"};
inline constexpr ReplyText kHaveNewer{Reason::duplicate, "duplicate: have a newer version of this event"};
inline constexpr ReplyText kExpired{Reason::invalid, "invalid: event has expired"};
inline constexpr ReplyText kDeleted{Reason::blocked, "blocked: this event has been deleted"};

// The OK flag and text for the writer's result. An error is logged at ERROR
// ("failed to store event {id}: {causes}") and counted in errors_total
// (source "write"), and is the relay's failure store_failed.
struct OkText {
  bool accepted = false;
  ReplyText reply;
  ErrorKind failure = ErrorKind::other;  // store_failed for an error
};
OkText outcome_answer(const WriteResult& result, std::string_view id);
// The same as the OK answer for `id`.
OkAnswer outcome_ok(const WriteResult& result, std::string id);

// True only when this very event (its id and its signature) is stored. Text
// that is no hex of the right length, a snapshot or lookup that fails: false,
// and the event goes on to be checked.
bool is_already_stored(const Store& store, const Event& event);

// The id and the OK queue of a ticket whose event went to the writer.
class TicketAnswer {
 public:
  TicketAnswer(std::string id, std::shared_ptr<OkQueue> oks) : id_(std::move(id)), oks_(std::move(oks)) {}
  TicketAnswer(TicketAnswer&& o) noexcept : id_(std::move(o.id_)), oks_(std::move(o.oks_)) { o.id_.reset(); }
  TicketAnswer& operator=(TicketAnswer&&) = delete;
  TicketAnswer(const TicketAnswer&) = delete;
  ~TicketAnswer();
  // The writer's result as the OK; a second call is a broken invariant.
  void operator()(WriteResult result);

 private:
  std::optional<std::string> id_;
  std::shared_ptr<OkQueue> oks_;
};

class PluginClient;

// Where ephemeral events go and stored ones are written: what a ticket needs
// of the relay core.
struct Intake {
  Writer writer;
  std::shared_ptr<LiveShards> live;  // null: no live subscriptions to reach
  std::shared_ptr<Preparers> preparers;
  // The write-policy plugin's calls (plugin/plugin.h); null: the ticket path.
  std::shared_ptr<PluginClient> plugin;
};

class EventTicket final : public PrepareCallback {
 public:
  EventTicket(Writer writer, std::shared_ptr<LiveShards> live, std::string id, std::shared_ptr<OkQueue> oks)
      : writer_(std::move(writer)), live_(std::move(live)), id_(std::move(id)), oks_(std::move(oks)) {}
  ~EventTicket() override;

  // On a preparing thread: a refusal, an expired record and an ephemeral
  // event (sent to the live threads, waiting while one is full) are answered
  // here; anything else goes to the writer, whose answer comes back through a
  // TicketAnswer.
  void on_prepared(Prepared answer) override;
  // Gives the id up unanswered: the caller answers the event itself.
  void defuse() { id_.reset(); }

 private:
  // The id, given up: the caller answers with it.
  std::string take_id();

  Writer writer_;
  std::shared_ptr<LiveShards> live_;
  std::optional<std::string> id_;
  std::shared_ptr<OkQueue> oks_;
};

// What the connection does with one EVENT after its early checks, on the ticket
// path (no plugin): the duplicate check (on the caller's thread), then the
// event and its ticket to the preparers (verify and encode on). `id` is the
// text the answer carries (the message's own id text, which for some forms
// differs from the event's). The answer to send at once (the duplicate, or
// "error: shutting down" once the preparers are closed), or none: one more
// answer will come through `oks`.
std::optional<OkAnswer> accept_with_ticket(const Intake& intake, std::string id, Event event,
                                           const std::shared_ptr<OkQueue>& oks);

}  // namespace kavro
