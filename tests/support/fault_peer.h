// Test support: the HTTPS fault peer (tests/peers/net/https_fault_peer.py)
// started for a test and ended with it. It serves the files under `root`
// and misbehaves as a request's path or the control file says; beside it a
// plain TCP listener records any cleartext connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/spawned.h"
#include "tests/support/time_scale.h"

namespace mb::test {

class FaultPeer {
 public:
  // Listens on `address`:`port` (0 for a free port) with the leaf `cert` and
  // `key`; keeps its control file and log in `dir`. Throws when it does not
  // come up.
  FaultPeer(const std::filesystem::path& dir, const std::filesystem::path& cert, const std::filesystem::path& key,
            const std::string& address, int port, const std::filesystem::path& root)
      : dir_(dir), address_(address) {
    setFaults("{}");
    const std::filesystem::path ready = dir / "fault-peer.port";
    std::filesystem::remove(ready);
    process_ = std::make_unique<Spawned>(
        std::vector<std::string>{"/usr/bin/python3", MB_SOURCE_DIR "/tests/peers/net/https_fault_peer.py", cert.string(),
                                 key.string(), address, std::to_string(port), root.string(),
                                 (dir / "fault-peer.json").string(), (dir / "fault-peer.log").string(), ready.string(),
                                 (dir / "fault-peer.cleartext.log").string()},
        std::vector<std::string>{}, false, dir / "fault-peer.stderr");
    if (!pollUntil([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(10),
                   std::chrono::milliseconds(10))) {
      throw std::runtime_error("The HTTPS fault peer did not start.");
    }
    std::istringstream(readFile(ready)) >> port_ >> cleartextPort_;
  }
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  int port() const { return port_; }
  // https://<host>:<port><pathAndQuery>; the host defaults to the address.
  std::string url(const std::string& pathAndQuery, const std::string& host = "") const {
    return "https://" + (host.empty() ? address_ : host) + ":" + std::to_string(port_) + pathAndQuery;
  }
  // http://<address>:<cleartext port><path>: whatever reaches it is recorded.
  std::string cleartextUrl(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(cleartextPort_) + path;
  }
  // The control file's JSON text: {"<path>": {"fault": NAME, parameters...}}.
  void setFaults(const std::string& json) const { writeFile(dir_ / "fault-peer.json", json); }
  // One line per request: "<method> <path> range=<..> if-range=<..> <status>",
  // and "<method> <path> closed before the body" when a held client hung up.
  std::string log() const { return readFile(dir_ / "fault-peer.log"); }
  // One line per cleartext connection, with the first bytes it sent.
  std::string cleartext() const { return readFile(dir_ / "fault-peer.cleartext.log"); }

 private:
  std::filesystem::path dir_;
  std::string address_;
  int port_ = 0;
  int cleartextPort_ = 0;
  std::unique_ptr<Spawned> process_;
};

}  // namespace mb::test
