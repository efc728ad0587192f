// A stand-in owner for a web host in tests and benchmarks: answers the
// page's requests with a given function and records the loads.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/web/browser_host.h"

namespace mb::test {

class PageStub final : public BridgeHandler, public PageHost {
 public:
  using Answer = std::function<Task<Json>(std::string method, Json args)>;
  explicit PageStub(Answer answer) : answer_(std::move(answer)) {}

  Task<Json> invoke(std::string method, Json args) override { return answer_(std::move(method), std::move(args)); }
  void pageLoaded() override { ++loads; }
  void loadFailed(std::string title, std::string message) override { failures.push_back(title + ": " + message); }

  int loads = 0;                      // finished loads of the interface
  std::vector<std::string> failures;  // "title: message" of each failed load

 private:
  Answer answer_;
};

}  // namespace mb::test
