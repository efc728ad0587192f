#include "assistant/worker.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

#include "assistant/line_protocol.h"
#include "base/core/fd_io.h"
#include "model/mrm.h"

namespace mb::assistant {
namespace {

// The session's context in tokens; the engine lowers it to the model's limit.
constexpr int32_t kContextTokens = 2048;
// The engine writes its load failure into a buffer of this size.
constexpr std::size_t kLoadMessageBytes = 256;
// An answer stops at the first piece that takes it above this many bytes: a
// runaway answer cannot fill the reply buffer of the app (1 MiB).
constexpr std::size_t kMaxAnswerBytes = 16384;
// Standard input is read in chunks of this size.
constexpr std::size_t kReadChunk = 65536;

constexpr const char* kNoMemory = "There is not enough memory for the assistant.";
constexpr const char* kTooLong = "The question is too long for the assistant.";

struct ModelFree {
  void operator()(mrm_model* m) const { mrm_free(m); }
};
struct SessionFree {
  void operator()(mrm_session* s) const { mrm_session_free(s); }
};

// The bytes of one answer as the engine streams them.
struct Collector {
  std::string data;

  static int append(void* context, const char* bytes, int32_t length) {
    if (context == nullptr || bytes == nullptr || length <= 0) return 0;
    auto* self = static_cast<Collector*>(context);
    self->data.append(bytes, static_cast<std::size_t>(length));
    return self->data.size() > kMaxAnswerBytes ? 1 : 0;
  }
};

// Writes one reply line at once; false when standard output is gone, which
// ends the worker like the end of its input.
bool send(const Json& object) { return writeAll(STDOUT_FILENO, replyLine(object)); }

Json answer(mrm_session* session, std::string_view line) {
  std::optional<WorkerRequest> request = parseWorkerRequest(line);
  if (!request) return Json{{"error", kInvalidRequest}};
  Collector collector;
  const int32_t tokens = mrm_chat(session, request->system.c_str(), request->user.c_str(), request->maxTokens,
                                  &Collector::append, &collector);
  if (tokens < 0) return Json{{"error", kTooLong}};
  return Json{{"text", answerText(collector.data)}};
}

void serve(mrm_session* session) {
  RequestReader reader;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    while (std::optional<std::string> line = reader.next()) {
      if (!send(answer(session, *line))) return;
    }
  }
  if (std::optional<std::string> last = reader.finish()) send(answer(session, *last));
}

}  // namespace

void runWorker(const std::string& modelPath) noexcept {
  try {
    char message[kLoadMessageBytes] = {};
    std::unique_ptr<mrm_model, ModelFree> model(mrm_load(modelPath.c_str(), message, sizeof message));
    if (!model) {
      send(Json{{"error", repairUtf8(std::string_view(message, ::strnlen(message, sizeof message)))}});
      return;
    }
    std::unique_ptr<mrm_session, SessionFree> session(mrm_session_new(model.get(), kContextTokens));
    if (!session) {
      send(Json{{"error", kNoMemory}});
      return;
    }
    if (!send(Json{{"ready", true}})) return;
    serve(session.get());
  } catch (...) {
    // Out of memory while building a reply: the app sees the output end and
    // fails the waiting question.
  }
}

}  // namespace mb::assistant
