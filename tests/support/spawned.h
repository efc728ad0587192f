// Test support: a program started for a test and ended with it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mb::test {

// A started program, ended (SIGTERM, then SIGKILL) and reaped on destruction.
class Spawned {
 public:
  // stdout of the program goes to a pipe that readLine() reads when
  // `captureStdout`; stderr goes to `stderrFile` when not empty. `input` is
  // written to its standard input, which is then closed.
  Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool captureStdout,
          const std::filesystem::path& stderrFile, const std::string& input = "");
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  // One line of stdout without its newline ("" at the end of output).
  std::string readLine();
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // read end of the stdout pipe, or -1
};

}  // namespace mb::test
