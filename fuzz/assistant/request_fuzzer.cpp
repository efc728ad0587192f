// The worker's side: its input split into request lines in chunks, each line
// read as a request, and the answer text made of the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assistant/line_protocol.h"
#include "base/core/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte chooses the chunk size, so lines cross chunk borders.
  const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
  mb::assistant::RequestReader reader;
  std::size_t lines = 0;
  auto take = [&](const std::string& line) {
    ++lines;
    if (line.size() > mb::assistant::RequestReader::kMaxRequestLine) __builtin_trap();
    if (auto request = mb::assistant::parseWorkerRequest(line)) {
      if (request->maxTokens < 1 || request->maxTokens > mb::assistant::kMaxTokensCeiling) __builtin_trap();
    }
  };
  for (std::size_t at = 0; at < size; at += chunk) {
    reader.feed(bytes.substr(at, chunk));
    while (auto line = reader.next()) take(*line);
  }
  if (auto last = reader.finish()) take(*last);
  // One request per line feed, and at most one more for an unterminated end.
  const auto feedsInInput = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (lines < feedsInInput || lines > feedsInInput + 1) __builtin_trap();

  const std::string repaired = mb::assistant::repairUtf8(bytes);
  if (!mb::isValidUtf8(repaired)) __builtin_trap();
  if (mb::isValidUtf8(bytes) && repaired != bytes) __builtin_trap();
  const std::string text = mb::assistant::answerText(bytes);
  if (!mb::isValidUtf8(text) || text.size() > repaired.size()) __builtin_trap();
  return 0;
}
