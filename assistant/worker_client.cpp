#include "assistant/worker_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <optional>
#include <system_error>
#include <utility>

#include "base/async/executor.h"
#include "base/core/app_error.h"
#include "base/core/spawn.h"

extern char** environ;

namespace mb::assistant {
namespace {

// Output is read in chunks of this size.
constexpr std::size_t kReadChunk = 65536;
// A worker that has not ended this long after the termination request of a
// client being destroyed is killed, so the destructor cannot hang.
constexpr std::chrono::milliseconds kKillGrace{2000};

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("fcntl");
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfdSignal(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

}  // namespace

// One caller waiting for a reply; shared by the caller's await and the
// client's thread, which completes it once. The start-up line's waiter
// exists from the launch on, so that line cannot arrive before anyone waits;
// its caller may come later.
struct WorkerClient::Waiter {
  std::optional<Json> reply;
  const char* error = nullptr;  // one of the two sentences, when failed
  bool done = false;
  std::coroutine_handle<> waiting;  // null while nobody awaits yet

  void complete() {
    done = true;
    if (waiting) detail::resumeOnMainContext(waiting);
  }
};

// On the client's thread: the first expect() takes the start-up waiter;
// any other call registers a new waiter (refused once stopped) and queues
// its request line, if any, behind it.
class WorkerClient::ReplyAwait {
 public:
  ReplyAwait(WorkerClient& client, std::optional<std::string> line) : client_(client), line_(std::move(line)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    client_.post([this, waiting] {
      WorkerClient& client = client_;
      if (!line_ && client.startup_) {
        waiter_ = std::exchange(client.startup_, nullptr);
        waiter_->waiting = waiting;
        if (waiter_->done) waiter_->complete();
        return;
      }
      waiter_ = std::make_shared<Waiter>();
      waiter_->waiting = waiting;
      if (client.stopped_) {
        waiter_->error = kNotRunning;
        waiter_->complete();
        return;
      }
      client.waiting_.push_back(waiter_);
      if (line_) {
        client.pending_ += *line_;
        client.flushInput();
      }
    });
  }
  Json await_resume() {
    if (waiter_->error != nullptr) throw AppError(waiter_->error);
    return std::move(*waiter_->reply);
  }

 private:
  WorkerClient& client_;
  std::optional<std::string> line_;  // the request line, none for expect()
  std::shared_ptr<Waiter> waiter_;   // set on the client's thread before the resumption
};

std::shared_ptr<WorkerClient> WorkerClient::start(const std::filesystem::path& executable,
                                                  const std::string& modelPath) {
  if (executable.empty() || ::access(executable.c_str(), X_OK) != 0) throw AppError(kNoExecutable);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throwErrno("pipe2");
  UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) throwErrno("pipe2");
  UniqueFd outRead(out[0]), outWrite(out[1]);
  setNonBlocking(inWrite.get());
  setNonBlocking(outRead.get());

  SpawnFileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), inRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttributes attributes;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = executable.string();
  std::string flag = kFlag;
  std::string model = modelPath;
  char* argv[] = {program.data(), flag.data(), model.data(), nullptr};
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "posix_spawn");
  }
  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(error, std::generic_category(), "pidfd_open");
  }
  return std::make_shared<WorkerClient>(Key{}, pid, std::move(pidfd), std::move(inWrite), std::move(outRead));
}

WorkerClient::WorkerClient(Key, pid_t pid, UniqueFd pidfd, UniqueFd input, UniqueFd output)
    : pid_(pid), pidfd_(std::move(pidfd)), input_(std::move(input)), output_(std::move(output)) {
  startup_ = std::make_shared<Waiter>();
  waiting_.push_back(startup_);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    const int error = errno;
    terminate();
    ::waitpid(pid_, nullptr, 0);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  thread_ = std::thread([this] {
    // Signals are the main thread's business; a write to a closed pipe then
    // fails with EPIPE here instead of raising SIGPIPE.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    loop();
  });
}

WorkerClient::~WorkerClient() {
  stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

Task<Json> WorkerClient::expect() { co_return co_await ReplyAwait(*this, std::nullopt); }

Task<Json> WorkerClient::request(std::string line) { co_return co_await ReplyAwait(*this, std::move(line)); }

void WorkerClient::terminate() noexcept {
  if (!exited_.load()) pidfdSignal(pidfd_.get(), SIGTERM);
}

void WorkerClient::stop() {
  usable_.store(false);
  terminate();
  post([this] { failAll(); });
}

void WorkerClient::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void WorkerClient::failAll() {
  stopped_ = true;
  usable_.store(false);
  std::deque<std::shared_ptr<Waiter>> failed = std::exchange(waiting_, {});
  for (const std::shared_ptr<Waiter>& waiter : failed) {
    waiter->error = kStoppedEarly;
    waiter->complete();
  }
}

void WorkerClient::deliver(std::string_view chunk) {
  if (stopped_) return;  // nobody can wait any more
  std::vector<Json> replies;
  if (!reader_.append(chunk, replies)) {
    usable_.store(false);
    terminate();
    failAll();
    return;
  }
  for (Json& reply : replies) {
    if (waiting_.empty()) continue;  // a reply nobody asked for
    std::shared_ptr<Waiter> waiter = std::move(waiting_.front());
    waiting_.pop_front();
    waiter->reply = std::move(reply);
    waiter->complete();
  }
}

// Reads one chunk, or (drain) everything the pipe holds now. The end of the
// output fails every waiting caller.
void WorkerClient::readOutput(bool drain) {
  char chunk[kReadChunk];
  while (output_) {
    const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      output_.reset();
      failAll();
      return;
    }
    deliver(std::string_view(chunk, static_cast<std::size_t>(n)));
    if (!drain) return;
  }
}

void WorkerClient::flushInput() {
  while (input_ && !pending_.empty()) {
    const ssize_t n = ::write(input_.get(), pending_.data(), pending_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      input_.reset();
      pending_.clear();
      failAll();
      return;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
  }
  if (!input_) pending_.clear();
}

void WorkerClient::loop() {
  std::optional<std::chrono::steady_clock::time_point> killAt;
  for (;;) {
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {wake_.get(), POLLIN, 0};
    const nfds_t outputAt = output_ ? count++ : 0;
    if (output_) fds[outputAt] = {output_.get(), POLLIN, 0};
    const nfds_t exitAt = !exited_.load() ? count++ : 0;
    if (exitAt != 0) fds[exitAt] = {pidfd_.get(), POLLIN, 0};
    const bool writing = input_ && !pending_.empty();
    const nfds_t inputAt = writing ? count++ : 0;
    if (writing) fds[inputAt] = {input_.get(), POLLOUT, 0};

    int timeout = -1;
    if (killAt) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) break;  // cannot happen with valid descriptors

    if (fds[0].revents != 0) {
      std::uint64_t value;
      (void)!::read(wake_.get(), &value, sizeof value);
      std::vector<std::function<void()>> jobs;
      bool shutdown;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs.swap(jobs_);
        shutdown = shutdown_;
      }
      for (auto& job : jobs) job();
      if (shutdown && !killAt) killAt = std::chrono::steady_clock::now() + kKillGrace;
    }
    if (outputAt != 0 && fds[outputAt].revents != 0) readOutput(false);
    if (exitAt != 0 && fds[exitAt].revents != 0) {
      // Replies written before the exit still reach their callers.
      readOutput(true);
      ::waitpid(pid_, nullptr, 0);
      exited_.store(true);
      failAll();
    }
    if (inputAt != 0 && fds[inputAt].revents != 0) flushInput();

    if (killAt && exited_.load()) break;
    if (killAt && std::chrono::steady_clock::now() >= *killAt) {
      pidfdSignal(pidfd_.get(), SIGKILL);
      killAt = std::chrono::steady_clock::now() + kKillGrace;
    }
  }
}

}  // namespace mb::assistant
