/*
 * Forks and executes a helper program with redirected standard streams, hands it its whole input
 * up front, and later ends and reaps it. The constructor leaves behind a process id and, when
 * capturing, the read end of a pipe that readLine() drains byte by byte; the destructor runs
 * stop() before closing that pipe.
 */
#include "tests/support/spawned.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace mb::test {

Spawned::Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool captureStdout,
                 const std::filesystem::path& stderrFile, const std::string& input) {
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  // dup2() clears O_CLOEXEC on the copies it makes, so the program inherits streams 0 and 1 but
  // not the original pipe ends.
  if (captureStdout && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that crashes takes its bus and keyring with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal would come; a changed parent
    // id reveals that.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(in[0], 0);
    if (captureStdout) {
      ::dup2(out[1], 1);
    } else {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    }
    int err = stderrFile.empty() ? ::open("/dev/null", O_WRONLY)
                                 : ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(err, 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // While the parent held its own write end, readLine() would never see the end of output.
  if (captureStdout) {
    ::close(out[1]);
    out_ = out[0];
  }
}

Spawned::~Spawned() {
  stop();
  if (out_ >= 0) ::close(out_);
}

std::string Spawned::readLine() {
  std::string line;
  char c;
  while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void Spawned::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 200 polls 10 ms apart give the program about two seconds to obey SIGTERM.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // With -1 stored, a later stop(), such as the destructor's, returns at once instead of
      // signalling a reused id.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace mb::test
