// The fan-out of the large matrix products: always 32 fixed blocks, taken
// in turn by a persistent pool of min(8, cores) threads (the caller is one
// of them), so the results never depend on the core count, and a thread the
// system holds back delays only the block it holds.
#pragma once

namespace mrm {

constexpr int kFanOutBlocks = 32;

// Runs fn(context, block) for block 0..7 and returns when all are done.
// Calls from several threads are serialised.
void run_blocks(void (*fn)(void* context, int block), void* context);

}  // namespace mrm
