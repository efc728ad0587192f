// The assistant's benchmark program, driven by run.sh:
//   assistant_bench chat WORKER MODEL ROUNDS   a question in-process (first and
//       last token) and through the worker's line protocol (the reply line)
//   assistant_bench sha FILE DIGEST           the file check over the file
//   assistant_bench download URL CA SIZE DEST  one download from nginx
// Each prints "key value" lines.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assistant/line_protocol.h"
#include "assistant/worker_client.h"
#include "base/core/sha256.h"
#include "base/net/resumable_download.h"
#include "model/mrm.h"
#include "tests/support/run_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using mb::assistant::WorkerClient;

constexpr const char* kSystem = "You answer briefly.";
constexpr const char* kUser = "What is the capital of France? Answer in one sentence.";
constexpr int kMaxTokens = 64;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Stream {
  Clock::time_point start;
  Clock::time_point first;
  bool seen = false;
};

int firstToken(void* context, const char*, int32_t) {
  auto* s = static_cast<Stream*>(context);
  if (!s->seen) {
    s->first = Clock::now();
    s->seen = true;
  }
  return 0;
}

int chat(const char* worker, const char* model, int rounds) {
  // The anchor: the engine in this process, the same prompt and limit.
  char message[256] = {};
  mrm_model* loaded = mrm_load(model, message, sizeof message);
  if (loaded == nullptr) {
    std::fprintf(stderr, "load failed: %s\n", message);
    return 1;
  }
  mrm_session* session = mrm_session_new(loaded, 2048);
  // Through the worker: the request line out, the reply line back.
  g_main_context_acquire(nullptr);
  auto client = WorkerClient::start(worker, model);
  mb::test::runUntil(client->expect(), std::chrono::minutes(5));
  const std::string line = mb::assistant::requestLine(kSystem, kUser, kMaxTokens);

  // The two alternate round by round, so that a change in the machine's
  // load between rounds weighs on both alike.
  std::vector<double> first, last, through;
  int32_t tokens = 0;
  for (int r = 0; r < rounds; ++r) {
    Stream stream;
    stream.start = Clock::now();
    tokens = mrm_chat(session, kSystem, kUser, kMaxTokens, firstToken, &stream);
    const auto end = Clock::now();
    first.push_back(ms(stream.first - stream.start));
    last.push_back(ms(end - stream.start));

    const auto start = Clock::now();
    mb::test::runUntil(client->request(line), std::chrono::minutes(5));
    through.push_back(ms(Clock::now() - start));
  }
  client.reset();
  mrm_session_free(session);
  mrm_free(loaded);
  std::printf("tokens %d\nin_process_first_ms %.3f\nin_process_last_ms %.3f\nworker_reply_ms %.3f\n", tokens,
              median(first), median(last), median(through));
  return 0;
}

int sha(const char* file, const char* digest) {
  const auto start = Clock::now();
  mb::checkFileDigest(file, std::filesystem::file_size(file), digest, {"size", "digest"});
  std::printf("verify_s %.3f\n", ms(Clock::now() - start) / 1000);
  return 0;
}

int download(const char* url, const char* ca, const char* size, const char* destination) {
  g_main_context_acquire(nullptr);
  mb::DownloadOptions options;
  options.caFile = ca;
  mb::ResumableDownload d(std::stoll(size), destination, nullptr, mb::DownloadSentences{}, options);
  const auto start = Clock::now();
  (void)mb::test::runUntil(d.fetch(url), std::chrono::minutes(10));
  std::printf("download_s %.3f\n", ms(Clock::now() - start) / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "chat" && argc == 5) return chat(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "sha" && argc == 4) return sha(argv[2], argv[3]);
    if (mode == "download" && argc == 6) return download(argv[2], argv[3], argv[4], argv[5]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "assistant_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: assistant_bench chat|sha|download ...\n");
  return 2;
}
