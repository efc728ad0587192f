// The assistant worker: the process mode `--llm-worker <model path>`.
#pragma once

#include <string>

namespace mb::assistant {

// Loads the model, writes {"ready": true} (or one {"error": ...} line and
// returns), then answers each request line of standard input with one reply
// line on standard output until the input ends. Never throws and writes
// nothing to standard error; the process then exits with status 0.
void runWorker(const std::string& modelPath) noexcept;

}  // namespace mb::assistant
