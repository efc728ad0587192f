// Sign-in wall time against the fake portal (no think time), with the page
// parser in a long-lived jsdom worker; the time spent in the parser is
// measured apart, so the rest is the client's own HTTPS and bookkeeping.
//   school_signin_bench ITERATIONS       (inside portal_netns.sh)
// Prints "client_ms_per_signin P" and "parser_ms_per_signin Q".
#include <fcntl.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/async/offload.h"
#include "app/async/run_until.h"
#include "app/core/app_error.h"
#include "app/core/identity.h"
#include "app/services/legacy_import.h"
#include "app/state/local_state.h"
#include "school/school_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// No keyring: automatic sign-ins neither read nor write it.
class NoSecrets : public mb::school::SecretBackend {
 public:
  mb::school::SecretLookup lookup(bool) override { return {mb::school::SecretStatus::notFound, {}}; }
  mb::school::SecretStatus update(std::string_view) override { return mb::school::SecretStatus::notFound; }
  mb::school::SecretStatus add(std::string_view) override { return mb::school::SecretStatus::ok; }
  mb::school::SecretStatus remove() override { return mb::school::SecretStatus::notFound; }
};

// The node worker, spoken to over two pipes.
class Worker {
 public:
  explicit Worker(const std::string& script) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Worker() {
    fclose(to_);
    fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  std::string ask(const std::string& line) {
    fputs(line.c_str(), to_);
    fputc('\n', to_);
    fflush(to_);
    std::string reply;
    int c;
    while ((c = fgetc(from_)) != EOF && c != '\n') reply.push_back(static_cast<char>(c));
    return reply;
  }

 private:
  pid_t pid_;
  FILE* to_;
  FILE* from_;
};

Worker* worker = nullptr;
Clock::duration parserTime{};

std::string requestLine(const std::string& kind, mb::Json data) {
  mb::Json request = mb::Json::object();
  request["kind"] = kind;
  request["data"] = std::move(data);
  return mb::writeJson(request);
}

mb::Task<mb::Json> parse(std::string kind, mb::Json data) {
  std::string line = requestLine(kind, std::move(data));
  auto began = Clock::now();
  auto job = mb::offload([line] { return worker->ask(line); });
  std::string reply = co_await job;
  parserTime += Clock::now() - began;
  mb::Json answer = mb::Json::parse(reply);
  if (answer.contains("error")) throw mb::AppError(answer["error"].get<std::string>());
  co_return answer["ok"];
}

mb::Json signInArgs() {
  mb::Json args = mb::Json::object();
  args["baseURL"] = "portal.test";
  args["username"] = "student";
  args["password"] = "pass word";
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("school-bench-" + std::to_string(getpid()));
  Worker node(std::string(MB_SOURCE_DIR) + "/bench/school/parser_worker.mjs");
  worker = &node;
  {
    auto importer = mb::makeLegacyImporter();
    mb::LocalState store(dir, false, *importer, mb::AppIdentity::version());
    mb::school::SchoolClient client(store, std::make_shared<NoSecrets>(), {});
    client.parser = parse;
    g_main_context_acquire(nullptr);
    // One warm-up sign-in (TLS session, worker start-up), not counted.
    mb::test::runUntil(client.connect(signInArgs(), true));
    parserTime = {};
    auto began = Clock::now();
    for (int i = 0; i < iterations; ++i) mb::test::runUntil(client.connect(signInArgs(), true));
    auto total = Clock::now() - began;
    g_main_context_release(nullptr);
    auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / iterations; };
    std::cout << "client_ms_per_signin " << ms(total - parserTime) << "\n";
    std::cout << "parser_ms_per_signin " << ms(parserTime) << "\n";
  }
  std::filesystem::remove_all(dir);
  return 0;
}
