// Byte-level BPE for the Qwen2 vocabulary: table building (at load) and the
// pre-tokeniser, exposed for the loader and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/internal.h"

namespace mb::model {

void build_vocab_hash(mrm_model& m);
// False when a byte has no token of its own.
bool build_byte_tables(mrm_model& m);
void build_merge_table(mrm_model& m, const std::vector<std::string_view>& rules);

// Length in bytes of the piece that starts at p (p < length).
std::size_t piece_length(const uint8_t* text, std::size_t length, std::size_t p);

// Byte b's code point in the GPT-2 byte-to-character mapping.
uint32_t byte_codepoint(uint8_t b);

}  // namespace mb::model
