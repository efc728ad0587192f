/*
 * Runs loopback HTTPS servers that hand out one model file, so that downloads can be tested
 * against good and misbehaving sources. The constructor does the work in a fixed order:
 * certificates, the www directory with the model, nginx from a filled-in template, then the fault
 * peer over the same directory. The small methods afterwards only join the ports and paths it
 * stored into URLs, or read the logs. Everything lives in one temporary directory that belongs to
 * the object.
 */
#include "tests/assistant/model_sources.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/time_scale.h"

namespace mb::assistant::test {
namespace {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago (nginx needs it written down).
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the initialisation, which lets the kernel pick a free one; getsockname
  // then reads back its choice.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(s);
    throw std::runtime_error("No free loopback port.");
  }
  ::close(s);
  return ntohs(address.sin_port);
}

// Tells whether something listens on the port: the connection is closed again without a byte sent,
// and a refused one is simply false.
bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

void waitFor(const std::function<bool()>& ready, const char* what) {
  if (!mb::test::pollUntil(ready, 10s, 10ms)) throw std::runtime_error(what);
}

}  // namespace

void setUnreachableProxies() {
  // Clients differ in which spelling they read, so both are set. The last argument replaces values
  // already there, and they stay for the rest of the process.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
}

// The standard fixes the output of mt19937, so the same seed and size give the same bytes on every
// run. The low 8 bits of each number are kept.
void writeRandomFile(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  mb::test::writeFile(path, bytes);
}

ModelSources::ModelSources(const std::filesystem::path& model) {
  const std::filesystem::path dir = dir_.path();
  if (mb::test::runProcess({"/bin/sh", MB_SOURCE_DIR "/tests/base/net/make_test_ca.sh", dir.string()}).status != 0) {
    throw std::runtime_error("Could not make the test certificates.");
  }
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "nginx-temp");
  // A link where it can be: the real-size model is a gigabyte.
  std::error_code linked;
  // Despite its name, `linked` holds the error: it is set when linking failed, for instance across
  // file systems, and the copy steps in. After a successful link both names share one file, so
  // writing to served() in place changes the caller's model too.
  std::filesystem::create_hard_link(model, served(), linked);
  if (linked) std::filesystem::copy_file(model, served());

  nginxPort_ = freePort();
  std::string config = mb::test::readFile(MB_SOURCE_DIR "/tests/peers/assistant/nginx.conf.in");
  for (auto [key, value] : {std::pair<std::string, std::string>{"@DIR@", dir.string()},
                            std::pair<std::string, std::string>{"@PORT@", std::to_string(nginxPort_)}}) {
    // Replaces every occurrence and searches from the start each time, so a value must not contain
    // its own key, or the loop would not end.
    for (std::size_t at; (at = config.find(key)) != std::string::npos;) config.replace(at, key.size(), value);
  }
  mb::test::writeFile(dir / "nginx.conf", config);
  nginx_ = std::make_unique<mb::test::Spawned>(
      std::vector<std::string>{"/usr/sbin/nginx", "-e", (dir / "nginx-error.log").string(), "-p", dir.string(), "-c",
                               (dir / "nginx.conf").string()},
      std::vector<std::string>{}, false, dir / "nginx-stderr.log");
  // A spawned process is not yet a listening one, so the constructor polls the port before it goes
  // on.
  waitFor([this] { return accepts(nginxPort_); }, "nginx did not start.");

  fault_ = std::make_unique<mb::test::FaultPeer>(dir, dir / "leaf.pem", dir / "leaf.key", "127.0.0.1", 0, dir / "www");
  closedPort_ = freePort();
}

// Members go in reverse order of declaration: the fault peer, then nginx, and the directory they
// work in last.
ModelSources::~ModelSources() = default;

std::string ModelSources::nginx(const std::string& path) const {
  return "https://localhost:" + std::to_string(nginxPort_) + path;
}

std::string ModelSources::faulty(const std::string& pathAndQuery) const { return fault_->url(pathAndQuery, "localhost"); }

std::string ModelSources::closed() const { return "https://localhost:" + std::to_string(closedPort_) + "/model.gguf"; }

std::string ModelSources::caFile() const { return (dir_ / "ca.pem").string(); }

std::string ModelSources::nginxLog() const { return mb::test::readFile(dir_ / "nginx-access.log"); }

std::string ModelSources::faultLog() const { return fault_->log(); }

std::filesystem::path ModelSources::served() const { return dir_ / "www" / "model.gguf"; }

}  // namespace mb::assistant::test
