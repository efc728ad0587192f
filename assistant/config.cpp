#include "assistant/config.h"

namespace mb::assistant {

bool processorSupportsAssistant() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
#else
  return true;
#endif
}

// The three sources and the digest are settings of the build
// (MARROWBY_ASSISTANT_SOURCE_1..3, MARROWBY_ASSISTANT_SHA256).
std::vector<std::string> AssistantConfig::defaultSources() {
  return {MARROWBY_ASSISTANT_SOURCE_1, MARROWBY_ASSISTANT_SOURCE_2, MARROWBY_ASSISTANT_SOURCE_3};
}

std::string AssistantConfig::defaultDigest() { return MARROWBY_ASSISTANT_SHA256; }

}  // namespace mb::assistant
