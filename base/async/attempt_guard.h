// AttemptGuard: one run of work that its owner may supersede or outlive.
//
// The owner, a service on the main context, keeps a Generation for the work
// it may supersede and a lifetime token that it cancels when it closes. A
// run takes a guard when it begins and asks it, after each await, whether
// it may go on:
//
//   AttemptGuard load(lifetime_, loads_, loads_.next());
//   auto page = co_await fetch(...);
//   load.check();  // CancelledError once a newer load began or the owner closed
//
// Longer work is an object derived from the guard, holding what its steps
// gather, and a table of named steps that runSteps runs in order. The
// runner adds no check of its own: each step checks after its own awaits,
// where its rules say, and a step may end the run early with finish().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/async/cancel.h"
#include "base/async/generation.h"
#include "base/async/task.h"
#include "base/core/app_error.h"

namespace mb {

class AttemptGuard {
 public:
  // A step of a run: a member of the owner that works on the run's object.
  template <typename Owner, typename Work>
  struct Step {
    const char* name;  // for the reader of the table, and step()
    Task<void> (Owner::*run)(std::shared_ptr<Work> work);
  };

  // `lifetime` is cancelled when the owner closes; `generations` is the
  // owner's counter, which must outlive that cancellation, and `generation`
  // the value this run belongs to.
  AttemptGuard(std::shared_ptr<const CancelToken> lifetime, const Generation& generations, std::uint64_t generation)
      : lifetime_(std::move(lifetime)), generations_(&generations), generation_(generation) {}

  // The owner has closed: nothing of it may be touched any more.
  bool closed() const noexcept { return lifetime_->cancelled(); }
  // The owner is open and has not moved on from this run's generation.
  bool current() const noexcept { return !closed() && generations_->current(generation_); }
  // Ends the work with CancelledError once the owner has closed.
  void checkOpen() const {
    if (closed()) throw CancelledError();
  }
  // Ends the work with CancelledError once the owner has closed or moved on.
  void check() const {
    if (!current()) throw CancelledError();
  }

  // Runs no step after the one in progress.
  void finish() noexcept { finished_ = true; }
  // The step in progress, or the last one run; empty before the first.
  std::string_view step() const noexcept { return step_; }

  // Runs `steps` in order, each as `owner->*run(work)`, until one throws or
  // finishes the run. The steps live as long as the program (a static table).
  template <typename Owner, typename Work, std::size_t N>
  static Task<void> runSteps(Owner* owner, const Step<Owner, Work> (&steps)[N], std::shared_ptr<Work> work) {
    return runEach<Owner, Work>(owner, std::span<const Step<Owner, Work>>(steps), std::move(work));
  }

 private:
  template <typename Owner, typename Work>
  static Task<void> runEach(Owner* owner, std::span<const Step<Owner, Work>> steps, std::shared_ptr<Work> work) {
    AttemptGuard& guard = *work;
    for (const Step<Owner, Work>& step : steps) {
      guard.step_ = step.name;
      Task<void> running = (owner->*step.run)(work);
      co_await std::move(running);
      if (guard.finished_) break;
    }
  }

  std::shared_ptr<const CancelToken> lifetime_;  // the owner's, cancelled when it closes
  const Generation* generations_;                // the owner's; read only while lifetime_ holds
  std::uint64_t generation_;                     // this run's
  const char* step_ = "";                        // the name of the step in progress
  bool finished_ = false;                        // a step ended the run early
};

}  // namespace mb
