// WorkerClient: the app's handle on one worker process.
//
// It starts the executable as `--llm-worker <model>` with pipes on the
// worker's standard input and output (standard error on /dev/null), writes
// request lines, splits the output into replies and hands each reply to the
// oldest waiting caller. One thread of its own polls the pipes, a pidfd of
// the process and a wake-up descriptor; it alone touches the reply buffer,
// the waiting callers and the stopped flag, so no lock guards them. Callers
// resume on the main context.
//
// A client serves one process: once stopped (the process ended, its output
// closed, a write failed, the output overflowed, or stop()), every waiting
// caller fails with kStoppedEarly and every later call with kNotRunning.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assistant/line_protocol.h"
#include "base/async/task.h"
#include "base/core/json_util.h"
#include "base/core/unique_fd.h"

namespace mb::assistant {

class WorkerClient {
 public:
  // The first argument that runs the executable as the worker; its one
  // argument is the model's path.
  static constexpr const char* kFlag = "--llm-worker";

  static constexpr const char* kNotRunning = "The assistant is not running.";
  static constexpr const char* kStoppedEarly = "The assistant stopped before it finished answering.";
  static constexpr const char* kNoExecutable = "Cannot locate the assistant executable.";

  // Starts `executable --llm-worker modelPath`, inheriting the environment
  // and the working directory. Throws kNoExecutable when the executable
  // cannot be run, and std::system_error when the process cannot start.
  static std::shared_ptr<WorkerClient> start(const std::filesystem::path& executable, const std::string& modelPath);

  // Stops the worker and waits for its process to end (killing it when it
  // ignores the termination request).
  ~WorkerClient();
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;

  // The worker's start-up line (awaited from the launch on, so it is never
  // lost); a later call waits for the next reply, sending nothing. The
  // client must outlive the wait.
  Task<Json> expect();
  // Writes `line` (a request line with its line feed) and gives the reply
  // that answers it. The client must outlive the wait.
  Task<Json> request(std::string line);

  // Asks the process to terminate and fails every waiting caller. Any
  // thread; idempotent.
  void stop();

  // False once the client stopped or was asked to stop.
  bool running() const noexcept { return usable_.load(); }

  pid_t pid() const noexcept { return pid_; }

 private:
  struct Waiter;
  class ReplyAwait;
  struct Key {
    explicit Key() = default;
  };

 public:
  WorkerClient(Key, pid_t pid, UniqueFd pidfd, UniqueFd input, UniqueFd output);

 private:
  // Runs `job` on the client's thread, in posting order.
  void post(std::function<void()> job);
  void loop();
  void readOutput(bool drain);
  void flushInput();
  void deliver(std::string_view chunk);
  void failAll();
  void terminate() noexcept;

  const pid_t pid_;
  const UniqueFd pidfd_;     // refers to the process even after its pid is reused
  UniqueFd wake_;            // eventfd: posted jobs are waiting
  std::atomic<bool> usable_{true};
  std::atomic<bool> exited_{false};  // the process ended and was reaped

  std::mutex mutex_;                         // guards jobs_ and shutdown_
  std::vector<std::function<void()>> jobs_;  // posted, not yet run
  bool shutdown_ = false;                    // the destructor waits for the thread

  // Confined to the client's thread:
  UniqueFd input_;    // our end of the worker's standard input (non-blocking)
  UniqueFd output_;   // our end of the worker's standard output (non-blocking)
  std::string pending_;  // request bytes not yet written
  ReplyReader reader_;
  std::deque<std::shared_ptr<Waiter>> waiting_;  // oldest first
  std::shared_ptr<Waiter> startup_;  // the start-up line's, until expect() takes it
  bool stopped_ = false;

  std::thread thread_;  // started last, joined by the destructor
};

}  // namespace mb::assistant
