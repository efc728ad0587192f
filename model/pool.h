// The fan-out of the large matrix products: a fixed number of blocks (32
// unless the product asks for more), taken in turn by a persistent pool of
// min(8, usable cores) threads (the caller is one of them), so the results
// never depend on the core count, and a thread the system holds back delays
// only the block it holds.
#pragma once

namespace mb::model {

// Four blocks a thread at the thread limit: enough for a held-back thread to
// cost little, few enough that each block stays a long run of rows.
constexpr int kFanOutBlocks = 32;
// Runs fn(context, block) for every block 0..blocks - 1 (fewer than 65536)
// and returns when all are done.
// Calls from several threads are serialised.
void run_blocks(void (*fn)(void* context, int block), void* context, int blocks = kFanOutBlocks);

}  // namespace mb::model
