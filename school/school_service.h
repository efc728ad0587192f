// What the app needs of the school portal client, and what the client needs
// of the app: the page parser and a word after each automatic sync.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/core/json_util.h"
#include "base/net/http_cookie.h"

namespace mb::school {

// What the student typed to sign in.
struct SignIn {
  std::string baseUrl;   // the school address as typed
  std::string username;  // trimmed by the client
  std::string password;
};

// The signed-in account as stored.
struct Account {
  std::string baseUrl;   // the portal's origin, e.g. "https://portal.example.org"
  std::string username;

  bool operator==(const Account&) const = default;
};

// The school page parser of the interface (window.schoolParser): a kind
// ("fields", "snapshot" or "details") and its data give the parser's answer.
// Throws CancelledError when no page exists to run it.
class PageParser {
 public:
  virtual ~PageParser() = default;
  virtual Task<Json> parse(std::string kind, Json data) = 0;
};

// Told after each successful automatic sync, once the new snapshot is
// stored; failed automatic syncs are silent.
class SyncEvents {
 public:
  virtual ~SyncEvents() = default;
  virtual void automaticSyncFinished() = 0;
};

class SchoolService {
 public:
  virtual ~SchoolService() = default;

  // The stored account, when one is signed in.
  virtual std::optional<Account> account() const = 0;
  // Signs in as the student asked, keeps the password and gives the new
  // snapshot.
  virtual Task<Json> connect(SignIn signIn) = 0;
  // Signs in again with the stored account and the keyring password.
  virtual Task<Json> sync() = 0;
  // Forgets the account, the password and the snapshot. Throws.
  virtual void logout() = 0;
  // Loads one course's assignments; gives the parser's answer.
  virtual Task<Json> course(std::string id) = 0;
  virtual void startAutomaticSync() = 0;
  virtual void cancelAutomaticAttempt() = 0;
  // Stops and forgets the automatic-sync timer (at termination).
  virtual void stopAutomaticTimer() = 0;
  // The cookies of the portal session signed in during this run, in the
  // jar's order; nullopt when there is none (no sign-in yet, or signed out).
  virtual std::optional<std::vector<HttpCookie>> cookies() const = 0;
};

}  // namespace mb::school
