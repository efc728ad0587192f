// The model's download sources for the tests: a private nginx and the HTTPS
// fault peer (tests/peers/net/https_fault_peer.py), both on loopback HTTPS
// with a throw-away CA, serving one file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/fault_peer.h"
#include "tests/support/spawned.h"
#include "tests/support/temp_dir.h"

namespace mb::assistant::test {

// Points the proxy variables at a closed port: the downloads must ignore
// them and still reach the loopback sources.
void setUnreachableProxies();

// `size` bytes from a generator seeded with `seed`: a stand-in model.
void writeRandomFile(const std::filesystem::path& path, std::size_t size, unsigned seed);

class ModelSources {
 public:
  // Serves `model` (linked or copied) as /model.gguf, by nginx and by the
  // fault peer (under every fault's path). Throws when a server does not
  // come up.
  explicit ModelSources(const std::filesystem::path& model);
  ~ModelSources();
  ModelSources(const ModelSources&) = delete;
  ModelSources& operator=(const ModelSources&) = delete;

  // https://localhost:<nginx port><path>, e.g. "/model.gguf", "/slow/model.gguf".
  std::string nginx(const std::string& path) const;
  // https://localhost:<fault port><pathAndQuery>, e.g. "/cut/model.gguf?after=100".
  std::string faulty(const std::string& pathAndQuery) const;
  // An https address on a port where nothing listens.
  std::string closed() const;

  std::string caFile() const;
  // The requests each server saw: "<method> <path> <status?> range=<Range>".
  std::string nginxLog() const;
  std::string faultLog() const;
  // The file nginx serves, to change it under a running download.
  std::filesystem::path served() const;

 private:
  mb::test::TempDir dir_;
  int nginxPort_ = 0;
  int closedPort_ = 0;
  std::unique_ptr<mb::test::Spawned> nginx_;
  std::unique_ptr<mb::test::FaultPeer> fault_;
};

}  // namespace mb::assistant::test
