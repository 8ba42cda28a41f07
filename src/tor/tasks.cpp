#include "tor/tasks.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "tor/log_target.h"

namespace kavro::tor {

namespace {

constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(60);
constexpr auto kUnreachableWarning = std::chrono::seconds(600);
constexpr std::string_view kNoReason = "Tor hasn't said why";

// A token already cancelled: next() with it takes what is queued and never waits.
CancelToken cancelled_token() {
  CancelToken t;
  t.cancel();
  return t;
}

// What a STATUS_CLIENT event says of the bootstrap.
struct BootstrapNews {
  bool done = false;
  std::optional<std::string> failure;  // tor's reason for a failed attempt
};

BootstrapNews read_bootstrap(const Event& e) {
  BootstrapNews out;
  if (e.keyword != "STATUS_CLIENT") return out;
  Arguments args = parse_arguments(e.text);
  if (args.words.size() < 2 || args.words[1] != "BOOTSTRAP") return out;
  const std::string* progress = args.find("PROGRESS");
  if (progress && *progress == "100") {
    out.done = true;
  } else if (args.words[0] == "WARN") {
    const std::string* warning = args.find("WARNING");
    out.failure = warning && !warning->empty() ? *warning : std::string(kNoReason);
  }
  return out;
}

// Whether the news is that tor joined the network, which is then logged.
bool joined(const BootstrapNews& news) {
  if (news.done) KLOG(Info, kTorLog, "joined the Tor network");
  return news.done;
}

}  // namespace

// tor retries by itself once its network is on, reporting each failed attempt
// as a WARN BOOTSTRAP event; the pauses only pace how often a failure is logged.
Awaitable<void> bootstrap_tor(std::shared_ptr<ControlConnection> control, std::shared_ptr<Clock> clock,
                              bool keep_network_disabled, CancelToken stop) {
  auto pause = std::chrono::duration_cast<std::chrono::seconds>(kFirstPause);
  auto next_pause = [&pause] { pause = std::min<std::chrono::seconds>(pause * 2, kLongestPause); };

  std::vector<std::string> keywords{"STATUS_CLIENT"};
  auto subscribing = control->subscribe(std::move(keywords));
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) {
    if (!stop.is_cancelled()) KLOG(Warn, kTorLog, "couldn't follow Tor's bootstrap: {}", subscribed.error().one_line());
    co_return;
  }
  std::shared_ptr<EventStream> events = std::move(*subscribed);

  // Subscribed first, so no event of the bootstrap is missed.
  while (!keep_network_disabled) {
    std::string line = "SETCONF DisableNetwork=0";
    auto enabling = control->command(std::move(line));
    auto enabled = co_await std::move(enabling);
    if (enabled) break;
    if (events->ended() || stop.is_cancelled()) co_return;
    KLOG(Warn, kTorLog, "couldn't join the Tor network, trying again in {}s: {}", pause.count(),
         enabled.error().one_line());
    auto pausing = clock->sleep(pause, stop);
    const bool slept = co_await std::move(pausing);
    if (!slept) co_return;
    next_pause();
  }

  std::optional<std::string> failure;
  for (;;) {
    if (!failure) {
      auto waiting = events->next(stop);
      auto event = co_await std::move(waiting);
      if (!event) co_return;
      BootstrapNews news = read_bootstrap(*event);
      if (joined(news)) co_return;
      if (!news.failure) continue;
      failure = std::move(news.failure);
    }
    KLOG(Warn, kTorLog, "couldn't join the Tor network, trying again in {}s: {}", pause.count(), *failure);
    failure.reset();
    auto pausing = clock->sleep(pause, stop);
    const bool slept = co_await std::move(pausing);
    if (!slept) co_return;
    next_pause();
    // What came during the pause: the latest failure is logged next, at once.
    const CancelToken no_wait = cancelled_token();
    for (;;) {
      auto taking = events->next(no_wait);
      auto event = co_await std::move(taking);
      if (!event) break;
      BootstrapNews news = read_bootstrap(*event);
      if (joined(news)) co_return;
      if (news.failure) failure = std::move(news.failure);
    }
  }
}

namespace {

// The service's state as the descriptor's publication shows it. tor reports
// no failures of introduction points on its control port, so a problem here
// is always one of publishing.
struct Snapshot {
  bool reachable = false;
  std::optional<std::string> problem;
};

// One publication: the UPLOAD events of a descriptor, then their outcomes.
class PublicationRound {
 public:
  explicit PublicationRound(std::string address) : address_(std::move(address)) {}

  // The snapshot an HS_DESC event of the service gives, if any: reachable on
  // the first upload that succeeds, unreachable once every upload of the
  // round has failed.
  std::optional<Snapshot> take(const Event& e) {
    if (e.keyword != "HS_DESC") return std::nullopt;
    Arguments args = parse_arguments(e.text);
    if (args.words.size() < 2 || args.words[1] != address_) return std::nullopt;
    const std::string& action = args.words[0];
    if (action == "UPLOAD") {
      if (outstanding_ == 0) {
        uploaded_ = false;
        reasons_.clear();
      }
      ++outstanding_;
      return std::nullopt;
    }
    if (action == "UPLOADED") {
      if (outstanding_ > 0) --outstanding_;
      uploaded_ = true;
      return Snapshot{true, std::nullopt};
    }
    if (action == "FAILED") {
      if (outstanding_ > 0) --outstanding_;
      if (const std::string* reason = args.find("REASON"); reason && !reason->empty()) reasons_.push_back(*reason);
      if (outstanding_ > 0 || uploaded_) return std::nullopt;
      Snapshot s;
      if (!reasons_.empty()) {
        std::string text;
        for (const auto& r : reasons_) text += (text.empty() ? "" : "; ") + r;
        s.problem = "publishing its descriptor: " + text;
      }
      reasons_.clear();
      return s;
    }
    return std::nullopt;
  }

 private:
  std::string address_;  // without ".onion", as HS_DESC names it
  int outstanding_ = 0;
  bool uploaded_ = false;
  std::vector<std::string> reasons_;
};

// Cancels `fired` once `d` has passed, unless `stop` is cancelled first.
Awaitable<void> fire_after(std::shared_ptr<Clock> clock, std::chrono::milliseconds d, CancelToken stop,
                           CancelToken fired) {
  auto sleeping = clock->sleep(d, stop);
  const bool slept = co_await std::move(sleeping);
  if (slept) fired.cancel();
}

int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

Awaitable<void> watch_onion_status(std::shared_ptr<ControlConnection> control, std::string onion_url,
                                   std::string onion_address, std::shared_ptr<Clock> clock, CancelToken stop) {
  if (onion_address.ends_with(".onion")) onion_address.resize(onion_address.size() - 6);
  PublicationRound round(onion_address);

  std::optional<std::chrono::steady_clock::time_point> unreachable_since = clock->steady_now();
  bool warned = false;
  bool announced = false;
  std::optional<Snapshot> latest_status;

  std::vector<std::string> keywords{"HS_DESC"};
  auto subscribing = control->subscribe(std::move(keywords));
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed) {
    if (!stop.is_cancelled())
      KLOG(Warn, kTorLog, "couldn't follow the onion service's status: {}", subscribed.error().one_line());
    co_return;
  }
  std::shared_ptr<EventStream> events = std::move(*subscribed);
  auto ex = co_await asio::this_coro::executor;

  auto warn = [&] {
    const std::string why = latest_status && latest_status->problem ? *latest_status->problem : std::string(kNoReason);
    KLOG(Warn, kTorLog, "{} has been unreachable for {}s: {}", onion_url,
         whole_seconds(clock->steady_now() - *unreachable_since), why);
    warned = true;
  };

  for (;;) {
    std::optional<Event> event;
    if (unreachable_since && !warned) {
      const auto deadline = *unreachable_since + kUnreachableWarning;
      const auto now = clock->steady_now();
      if (now >= deadline) {
        warn();
        continue;
      }
      CancelToken fired = stop.child();
      CancelToken timer_stop = stop.child();
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      asio::co_spawn(ex, fire_after(clock, left, timer_stop, fired), asio::detached);
      auto waiting = events->next(fired);
      event = co_await std::move(waiting);
      timer_stop.cancel();
      if (!event && !events->ended() && !stop.is_cancelled()) {
        warn();
        continue;
      }
    } else {
      auto waiting = events->next(stop);
      event = co_await std::move(waiting);
    }
    if (!event) {
      if (stop.is_cancelled()) co_return;
      if (auto lost = events->lost()) KLOG(Error, kTorLog, "the Tor daemon exited: {}", lost->one_line());
      co_return;
    }

    std::optional<Snapshot> snapshot = round.take(*event);
    if (!snapshot) continue;
    if (snapshot->reachable) {
      if (!announced) {
        KLOG(Info, kTorLog, "{} is reachable", onion_url);
      } else if (unreachable_since && warned) {
        KLOG(Info, kTorLog, "{} is reachable again, after {}s", onion_url,
             whole_seconds(clock->steady_now() - *unreachable_since));
      }
      announced = true;
      unreachable_since.reset();
    } else if (!unreachable_since) {
      unreachable_since = clock->steady_now();
      warned = false;
    }
    latest_status = std::move(snapshot);
  }
}

Awaitable<void> onion_serving_task(asio::local::stream_protocol::acceptor listener,
                                   std::shared_ptr<const http::Router> router, CancelToken shutdown) {
  // tor connects each stream it accepts for the service's port to this socket
  // (HiddenServicePort <port> unix:<dir>/onion.sock). It refuses the others
  // itself, streams to other ports, BEGIN_DIR and RESOLVE, ending them with
  // END (DONE), which closes that circuit, so all that arrives here is a
  // stream to serve, without a peer address.
  auto onion = http::unix_listener(std::move(listener), [](const Error& lost) {
    KLOG(Debug, kTorLog, "couldn't accept a stream over Tor: {}", lost.message());
  });
  http::ServeOptions options;
  options.graceful = std::move(shutdown);
  auto serving = http::serve(*onion, std::move(router), std::move(options));
  Status served = co_await std::move(serving);
  if (!served) KLOG(Error, kTorLog, "serving the onion failed: {}", served.error().one_line());
}

}  // namespace kavro::tor
