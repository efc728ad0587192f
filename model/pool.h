// The fan-out of the large matrix products: always 32 fixed blocks, taken
// in turn by a persistent pool of min(8, usable cores) threads (the caller is one
// of them), so the results never depend on the core count, and a thread the
// system holds back delays only the block it holds.
#pragma once

namespace mb::model {

// Four blocks a thread at the thread limit: enough for a held-back thread to
// cost little, few enough that each block stays a long run of rows.
constexpr int kFanOutBlocks = 32;

// Runs fn(context, block) for every block 0..kFanOutBlocks - 1 and returns
// when all are done.
// Calls from several threads are serialised.
void run_blocks(void (*fn)(void* context, int block), void* context);

}  // namespace mb::model
