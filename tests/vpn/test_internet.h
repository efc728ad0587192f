// A small test internet inside this test process's own network and mount
// namespaces: the web peer's HTTPS hosts on loopback addresses, names in a
// bind-mounted /etc/hosts, the test CA in a bind-mounted system bundle, an
// ss-server on 127.0.0.1:8388, and an empty /run of its own for the
// helper's control socket. Child processes are ended by pid.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/helper/private_network.h"
#include "tests/support/temp_dir.h"

namespace mb::vpn::test {

inline constexpr const char* kPeers = MB_SOURCE_DIR "/tests/peers/vpn";

// A started program, ended and reaped by pid.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& argv, bool waitForLine = false) { start(argv, waitForLine); }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), output_(std::exchange(other.output_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    output_ = std::exchange(other.output_, -1);
    return *this;
  }
  ~Child() { stop(); }

  void start(const std::vector<std::string>& argv, bool waitForLine) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Standard output: a pipe to us when we wait for its first line (kept
      // open, so later lines never meet a closed pipe), else /dev/null.
      if (waitForLine) {
        ::dup2(out[1], 1);
      } else {
        ::dup2(::open("/dev/null", O_WRONLY), 1);
      }
      ::close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (waitForLine) {
      char c;
      while (::read(out[0], &c, 1) == 1 && c != '\n') {
      }
    }
    output_ = out[0];
  }
  void stop() {
    if (output_ >= 0) ::close(std::exchange(output_, -1));
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Reaps the child once it exits by itself (as a helper does after a stop).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;  // our end of its standard output
};

class TestInternet {
 public:
  TestInternet() {
    mb::test::enterPrivateNetwork();
    mb::test::mountPrivateRun();
    const std::string dir = temp_.path().string();
    run("ip addr add 203.0.113.10/32 dev lo && ip addr add 203.0.113.20/32 dev lo && "
        "ip addr add 203.0.113.30/32 dev lo && ip addr add 203.0.113.40/32 dev lo");
    run(std::string(kPeers) + "/make_certs.sh " + dir);
    write(dir + "/hosts", "127.0.0.1 localhost\n203.0.113.10 check.test\n203.0.113.20 msg.test\n"
                          "203.0.113.40 sub.test\n203.0.113.30 bulk.test\n");
    run("cat /etc/ssl/certs/ca-certificates.crt " + dir + "/ca.crt > " + dir + "/bundle.crt && "
        "mount --bind " + dir + "/bundle.crt /etc/ssl/certs/ca-certificates.crt && "
        "mount --bind " + dir + "/hosts /etc/hosts");
    write(dir + "/check-status", "204");
    web_.start({"/usr/bin/python3", std::string(kPeers) + "/web_peer.py", dir}, false);
    ss_.start({"ss-server", "-s", "127.0.0.1", "-p", "8388", "-k", "ss-pw", "-m", "chacha20-ietf-poly1305", "-u"},
              false);
    run("bash -c 'for i in $(seq 600); do (exec 3<>/dev/tcp/203.0.113.40/443 && exec 4<>/dev/tcp/127.0.0.1/8388) "
        "2>/dev/null && exit 0; sleep 0.05; done; exit 1'");
  }

  void setSubscription(const std::string& json) { write(temp_.path().string() + "/subscription.json", json); }
  const std::filesystem::path& folder() const { return temp_.path(); }

  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

 private:
  mb::test::TempDir temp_;
  Child web_;
  Child ss_;
};

}  // namespace mb::vpn::test
