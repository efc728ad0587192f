/*
 * A registration pairs an id in the token's callback map with a weak pointer back, so either side
 * may be destroyed first. Cancelling raises the flag before draining the map, so a callback that
 * tries to register again gets an empty registration and the drain ends.
 */
#include "base/async/cancel.h"

#include "base/core/app_error.h"

namespace mb {

// The source is left with id 0, so its destructor erases nothing.
CancelToken::Registration::Registration(Registration&& other) noexcept
    : token_(std::move(other.token_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    token_ = std::move(other.token_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelToken::Registration::reset() {
  if (id_ != 0) {
    if (auto token = token_.lock()) token->aborts_.erase(id_);
  }
  id_ = 0;
  token_.reset();
}

std::shared_ptr<CancelToken> CancelToken::create() { return std::make_shared<CancelToken>(Key{}); }

CancelToken::CancelToken(Key) : cancellable_(g_cancellable_new()) {}

CancelToken::~CancelToken() { g_object_unref(cancellable_); }

void CancelToken::cancel() {
  if (cancelled_.exchange(true)) return;
  g_cancellable_cancel(cancellable_);
  // One at a time, so a callback that drops another registration is honoured.
  while (!aborts_.empty()) {
    auto first = aborts_.begin();
    std::function<void()> abort = std::move(first->second);
    // Erased before it runs: a callback resetting its own registration then finds no entry.
    aborts_.erase(first);
    abort();
  }
}

void CancelToken::check() const {
  if (cancelled()) throw CancelledError();
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> abort) {
  if (cancelled()) return {};
  // Ids start at 1, since 0 means nothing registered.
  std::uint64_t id = ++lastId_;
  aborts_.emplace(id, std::move(abort));
  return Registration(weak_from_this(), id);
}

}  // namespace mb
