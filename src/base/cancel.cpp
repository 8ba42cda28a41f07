#include "base/cancel.h"

#include <optional>
#include <stop_token>

namespace kavro {

namespace {
// Registered on the parent: cancels the child.
struct ForwardCancel {
  std::stop_source child;
  void operator()() noexcept { child.request_stop(); }
};
}  // namespace

// std::stop_source does the hard parts: one atomic test for is_cancelled, and
// callbacks whose removal waits for a run in progress on another thread.
struct CancelToken::State {
  std::stop_source source;
  // Keeps the child registered with its parent until the child goes.
  std::optional<std::stop_callback<ForwardCancel>> link;
};

struct CancelCallback::Impl {
  Impl(std::stop_token token, std::function<void()> fn) : callback(std::move(token), std::move(fn)) {}
  std::stop_callback<std::function<void()>> callback;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto s = std::make_shared<State>();
  // Runs at once when this one is cancelled already.
  s->link.emplace(state_->source.get_token(), ForwardCancel{s->source});
  return CancelToken(std::move(s));
}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::is_cancelled() const { return state_->source.stop_requested(); }

CancelCallback CancelToken::on_cancel(std::function<void()> fn) const {
  return CancelCallback(std::make_unique<CancelCallback::Impl>(state_->source.get_token(), std::move(fn)));
}

CancelCallback::CancelCallback() = default;
CancelCallback::CancelCallback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CancelCallback::CancelCallback(CancelCallback&&) noexcept = default;
CancelCallback& CancelCallback::operator=(CancelCallback&&) noexcept = default;
CancelCallback::~CancelCallback() = default;

}  // namespace kavro
