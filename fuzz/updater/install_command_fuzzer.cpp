// The installer's command-line reader on arbitrary words (the input split at
// NUL bytes, as an argument vector is): a command it reads must write and
// read back to the same command.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "updater/install_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  mb::updater::InstallCommand command;
  try {
    command = mb::updater::fromArgs(words);
  } catch (const std::exception&) {
    return 0;
  }
  if (mb::updater::fromArgs(mb::updater::toArgs(command)) != command) __builtin_trap();
  return 0;
}
