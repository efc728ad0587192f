// The release server of the updater's network tests: nginx on 127.0.0.1-3
// (service, first and second mirror), .5 (a certificate from an untrusted
// CA), .6 (the service, throttled), .7 (redirects), and the HTTPS fault peer
// (tests/peers/net/https_fault_peer.py) serving the service's tree on .4,
// all on port 8443 inside a network namespace the test process
// enters first, so nothing clashes with other tests or reaches the host.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "base/core/json_util.h"
#include "tests/support/fault_peer.h"
#include "tests/support/time_scale.h"
#include "tests/updater/fixture.h"

namespace mb::updater::test {

namespace fs = std::filesystem;

// Moves this process into a network namespace of its own with only the
// loopback device up. Call before any thread starts.
inline void enterPrivateNetwork() {
  static bool entered = false;
  if (entered) return;
  if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed; the tests run as root");
  if (runProcess({"/sbin/ip", "link", "set", "lo", "up"}).status != 0) throw std::runtime_error("ip link failed");
  entered = true;
}

inline bool accepts(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(8443);
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  ::close(fd);
  return ok;
}

// A child process ended and reaped by pid (and killed with the test).
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // also when the test itself crashes
      std::vector<char*> words;
      for (std::string& w : argv) words.push_back(w.data());
      words.push_back(nullptr);
      ::execv(words[0], words.data());
      ::_exit(127);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

class ReleaseServer {
 public:
  static constexpr const char* kService = "https://127.0.0.1:8443";
  static constexpr const char* kMirror1 = "https://127.0.0.2:8443/";
  static constexpr const char* kMirror2 = "https://127.0.0.3:8443/";
  static constexpr const char* kFaults = "https://127.0.0.4:8443";
  static constexpr const char* kUntrusted = "https://127.0.0.5:8443";
  static constexpr const char* kThrottled = "https://127.0.0.6:8443";
  static constexpr const char* kRedirects = "https://127.0.0.7:8443";
  static constexpr const char* kNobody = "https://127.0.0.9:8443";  // nothing listens
  static constexpr const char* kCodeHost = "https://codehost.invalid/owner/repo";

  ReleaseServer() {
    enterPrivateNetwork();
    for (const char* name : {"www/service", "www/mirror1", "www/mirror2", "tmp"}) fs::create_directories(dir_ / name);
    std::string config = readFile(fixture("nginx.conf.in"));
    config = std::regex_replace(config, std::regex("@DIR@"), dir_.path().string());
    config = std::regex_replace(config, std::regex("@PKI@"), pki_.folder().string());
    mb::test::writeFile(dir_ / "nginx.conf", config);
    nginx_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_.path().string(), "-c", (dir_ / "nginx.conf").string()});
    faults_ = std::make_unique<mb::test::FaultPeer>(dir_.path(), pki_.file("server.pem"), pki_.file("server.key"),
                                                   "127.0.0.4", 8443, dir_ / "www" / "service");
    if (mb::test::pollUntil([&] { return accepts("127.0.0.1") && accepts("127.0.0.7"); }, std::chrono::seconds(5),
                            std::chrono::milliseconds(10))) {
      return;
    }
    throw
 std::runtime_error("The release server did not start: " + readFile(dir_ / "nginx-error.log"));
  }

  const Pki& pki() const { return pki_; }
  std::string caFile() const { return pki_.file("ca.pem").string(); }
  fs::path root(const std::string& server) const { return dir_ / "www" / server; }
  // Each request nginx served: "<address> GET <uri> <status> range=... if-range=...".
  std::string accessLog() const { return readFile(dir_ / "access.log"); }
  std::string faultLog() const { return faults_->log(); }
  // The fault of each path on the fault peer (see https_fault_peer.py).
  void setFaults(const Json& control) const { faults_->setFaults(control.dump()); }

  // Puts `bytes` at `path` under a server's tree.
  void put(const std::string& server, const std::string& path, const std::string& bytes) const {
    const fs::path file = root(server) / path;
    fs::create_directories(file.parent_path());
    mb::test::writeFile(file, bytes);
  }

 private:
  Pki pki_;
  TempDir dir_;
  std::unique_ptr<Child> nginx_;
  std::unique_ptr<mb::test::FaultPeer> faults_;
};

}  // namespace mb::updater::test
