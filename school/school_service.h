// What the app core needs of the school portal client.
#pragma once

#include <functional>
#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"

namespace mb::school {

class SchoolService {
 public:
  virtual ~SchoolService() = default;

  // The stored "school" object, or an empty object.
  virtual Json account() const = 0;
  // Signs in with {"baseURL","username","password"}; returns the snapshot.
  virtual Task<Json> connect(Json args, bool automatic) = 0;
  virtual Task<Json> sync() = 0;
  virtual void logout() = 0;
  virtual Task<Json> course(std::string id) = 0;
  virtual void startAutomaticSync() = 0;
  virtual void cancelAutomaticAttempt() = 0;
  // Stops and forgets the automatic-sync timer (at termination).
  virtual void stopAutomaticTimer() = 0;

  // Hooks set by the application delegate.
  std::function<Task<Json>(std::string kind, Json data)> parser;  // the page parser
  std::function<void()> onAutomaticSync;                           // after each automatic sync
};

}  // namespace mb::school
