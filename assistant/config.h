// The assistant's settings: where the model comes from, what it must be,
// and the delays of the service. The app builds it with its defaults; tests
// inject their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mb::assistant {

// The model file's exact size in bytes, as published.
inline constexpr std::uint64_t kModelSize = 1117320736;

// True when this processor runs the model engine's vector kernels: on x86-64
// AVX2, FMA and F16C must all be there.
bool processorSupportsAssistant();

struct AssistantConfig {
  // Whether this machine runs the assistant at all (see above).
  bool supported = processorSupportsAssistant();
  // The model's download addresses, tried in order (build settings).
  std::vector<std::string> sources = defaultSources();
  std::uint64_t expectedSize = kModelSize;  // bytes
  std::string sha256 = defaultDigest();     // 64 lowercase hexadecimal digits
  // The assistant's private folder; the default is <state directory>/assistant.
  std::filesystem::path directory;
  // Delays: the model download after launch, a new round after a failed
  // one, and the longest answer to one question.
  std::chrono::milliseconds startDelay{10000};
  std::chrono::milliseconds retryDelay{900000};
  std::chrono::milliseconds watchdog{180000};
  // PEM trust anchors for the downloads instead of the system's; tests only.
  std::string caFile;
  // The program started as the worker; "/proc/self/exe" is this executable,
  // even after an update has replaced the file on disk.
  std::filesystem::path workerExecutable = "/proc/self/exe";
  // The program the relaunch starts once this process has ended; the
  // default is the bundle's executable.
  std::filesystem::path relaunchProgram;

  static std::vector<std::string> defaultSources();
  static std::string defaultDigest();
};

}  // namespace mb::assistant
