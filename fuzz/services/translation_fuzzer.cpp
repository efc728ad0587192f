// Translation replies (both providers) and the text's chunks for the
// fallback provider.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/translation_rules.h"

using namespace mb::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    (void)parsePrimaryReply(input);
  } catch (const std::exception&) {
  }
  try {
    FallbackPiece piece = parseFallbackReply(input);
    // A reply without usable text has to be refused by an exception, not returned as an empty
    // piece.
    if (piece.text.empty()) std::abort();
  } catch (const std::exception&) {
  }
  // References only ever shorten the text.
  if (decodeCharacterReferences(input).size() > input.size()) std::abort();
  if (size > 0) {
    // Limits run from 4 to 63 bytes; 4 is the longest UTF-8 sequence, so any single character fits
    // in a chunk. A first byte of 65 gives 4 + 5 = 9.
    const std::size_t maximum = 4 + data[0] % 60;
    try {
      std::string joined;
      for (const std::string& chunk : utf8Chunks(input.substr(1), maximum)) {
        if (chunk.empty() || chunk.size() > maximum) std::abort();
        joined += chunk;
      }
      // The chunks joined in order must restore the text exactly, with nothing dropped or
      // repeated.
      if (joined != input.substr(1)) std::abort();
    } catch (const std::exception&) {
    }
    ChunkParts parts = splitChunk(input);
    // The three parts must add up to the input, except when the core is empty.
    if (parts.leading + parts.core + parts.trailing != input && !parts.core.empty()) std::abort();
  }
  return 0;
}
