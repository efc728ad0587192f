// CancelToken: one cancellation, shared by the caller and the work it starts.
//
// A token holds a flag, a GCancellable for GIO calls and the abort callbacks
// of the awaits in progress (timers, HTTP transfers). Cancelling ends each of
// those awaits with CancelledError. Tokens are passed explicitly as
// std::shared_ptr<CancelToken>; a null pointer means "not cancellable".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <gio/gio.h>

namespace mb {

class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  // Removes its callback from the token when destroyed or reset.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<CancelToken> token, std::uint64_t id) : token_(std::move(token)), id_(id) {}
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    std::weak_ptr<CancelToken> token_;
    std::uint64_t id_ = 0;  // 0: nothing registered
  };

  static std::shared_ptr<CancelToken> create();
  struct Key {
    explicit Key() = default;
  };
  explicit CancelToken(Key);  // use create()
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Sets the flag, cancels the GCancellable and runs each pending abort
  // callback once, in registration order. Main context only; idempotent.
  void cancel();
  // Readable from any thread (for example by offloaded work).
  bool cancelled() const noexcept { return cancelled_.load(); }
  // Throws CancelledError once cancelled.
  void check() const;
  // Owned by the token; pass it to GIO calls.
  GCancellable* cancellable() const noexcept { return cancellable_; }

  // Registers an abort callback. It must not resume a coroutine inline: it
  // posts the resumption. Nothing is registered on a cancelled token, so
  // callers check cancelled() first.
  [[nodiscard]] Registration onCancel(std::function<void()> abort);

 private:
  std::atomic<bool> cancelled_{false};
  GCancellable* cancellable_;                              // owned reference
  std::map<std::uint64_t, std::function<void()>> aborts_;  // by registration id
  std::uint64_t lastId_ = 0;
};

}  // namespace mb
