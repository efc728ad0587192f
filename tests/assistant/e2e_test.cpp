// The whole road with the real size: a synthetic model of exactly the
// published size and shape is downloaded past a corrupt source and a source
// that dies half-way, verified and installed; after the relaunch the worker
// loads that very file and answers.
#include <glib.h>
#include <gtest/gtest.h>

#include "assistant/assistant.h"
#include "base/core/unicode.h"
#include "tests/assistant/model_sources.h"
#include "tests/assistant/support.h"
#include "tests/support/temp_dir.h"

namespace mb::assistant {
namespace {

using namespace std::chrono_literals;

TEST(AssistantEndToEnd, DownloadsTheRealSizeModelRelaunchesAndAnswers) {
  // Null stands for GLib's default main context. This thread has to own it before it calls the
  // service, and the release at the end of the test pairs with this call.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  mb::test::TempDir dir;
  gguf_synth::Writer writer = gguf_synth::build_full_shape(7);
  // Padding brings the file to exactly kModelSize, which the check after the write confirms before
  // anything is served.
  writer.pad_to = kModelSize;
  writer.write((dir / "model.gguf").string());
  ASSERT_EQ(std::filesystem::file_size(dir / "model.gguf"), kModelSize);
  // With -r openssl prints the digest first and the file name after it, so the first 64 characters
  // are the SHA-256 in hex, which the config takes below.
  const std::string sum = mb::test::runProcess({"/usr/bin/openssl", "dgst", "-sha256", "-r", (dir / "model.gguf").string()}).out;
  test::ModelSources sources(dir / "model.gguf");

  AssistantConfig config;
  config.supported = true;
  config.directory = dir / "assistant";
  // The good source stands last, so success means getting past both others. The cut comes after
  // 558660368 bytes, about half of the 1117 MB that the status reports.
  config.sources = {sources.faulty("/wrong/model.gguf"), sources.faulty("/cut/model.gguf?after=558660368"),
                    sources.nginx("/model.gguf")};
  config.sha256 = sum.substr(0, 64);
  config.caFile = sources.caFile();
  config.startDelay = 0ms;
  config.workerExecutable = test::workerProgram();
  // A harmless program takes the app's place in the relaunch; the second Assistant below plays the
  // restarted app.
  config.relaunchProgram = "/bin/true";

  test::NoLegacyData importer;
  LocalState store(dir / "state", false, importer, "2.0.0");
  test::RecordedEvents events;
  test::RecordedTermination termination;
  {
    // The scope ends the first service before a second one opens the same store and directory.
    Assistant assistant(store, events, termination, config);
    ASSERT_EQ(assistant.status().phase, Phase::waiting);
    EXPECT_EQ(assistant.status().sizeMB, 1117);
    assistant.begin();
    ASSERT_TRUE(test::waitUntil([&] { return assistant.status().phase == Phase::restart; }, 600s));
    EXPECT_EQ(std::filesystem::file_size(config.directory / kModelFile), kModelSize);
    EXPECT_EQ(mb::test::readFile(config.directory / kMarkerFile), config.sha256);
    EXPECT_FALSE(std::filesystem::exists(config.directory / kPartialFile));
    const std::string log = sources.faultLog();
    EXPECT_NE(log.find("GET /wrong/model.gguf"), std::string::npos);
    EXPECT_NE(log.find("GET /cut/model.gguf"), std::string::npos);
    assistant.relaunch();
    EXPECT_EQ(termination.requests, 1);
  }

  // The next start of the app.
  Assistant assistant(store, events, termination, config);
  ASSERT_EQ(assistant.status().phase, Phase::ready);
  EXPECT_TRUE(assistant.wantsLoginItem());
  // The synthetic weights give no meaningful text, so only the encoding of the answer is checked,
  // not its content.
  const std::string answer = mb::test::runUntil(
      assistant.ask(AssistantQuestion{"You answer briefly.", "What is the capital of France?", 4}), 300s);
  EXPECT_TRUE(isValidUtf8(answer));
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace mb::assistant
