#include "school/school_client.h"

#include <exception>
#include <utility>

#include "base/async/executor.h"
#include "base/async/offload.h"
#include "base/core/app_error.h"
#include "base/state/local_state.h"
#include "school/form_encoding.h"
#include "school/secret_service_backend.h"
#include "school/school_rules.h"
#include "base/async/started.h"

namespace mb::school {
namespace {

constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kLookupType = "application/json;charset=UTF-8";
constexpr const char* kLookupPath = "/ws/xte/assignment/lookup";
constexpr const char* kUnparsable = "The school page could not be parsed.";

// Puts the keyring back as it was before a sign-in wrote `password`: the
// previous password, or no item. Its own failure is ignored.
void undoPasswordWrite(SecretBackend& secrets, const std::optional<std::string>& previous) {
  PasswordVault vault(secrets);
  try {
    if (previous) {
      vault.write(*previous);
    } else {
      vault.remove();
    }
  } catch (const AppError&) {
  }
}

// Data objects for the parser and the sign-in, built outside the coroutines
// (g++ 12 miscompiles braced JSON initialisers inside a coroutine body).
Json pageData(std::string html) {
  Json data = Json::object();
  data["html"] = std::move(html);
  return data;
}

Json detailsData(std::string html, Json assignments) {
  Json data = pageData(std::move(html));
  data["assignments"] = std::move(assignments);
  return data;
}

Json snapshotData(std::string week, std::string matrix, std::string home, std::string attendance) {
  Json data = Json::object();
  data["week"] = std::move(week);
  data["matrix"] = std::move(matrix);
  data["home"] = std::move(home);
  data["attendance"] = std::move(attendance);
  return data;
}

Json signInArgs(Json baseURL, Json userName, std::string password) {
  Json args = Json::object();
  args["baseURL"] = std::move(baseURL);
  args["username"] = std::move(userName);
  args["password"] = std::move(password);
  return args;
}

Json accountOf(const std::string& baseURL, const std::string& userName) {
  Json school = Json::object();
  school["baseURL"] = baseURL;
  school["username"] = userName;
  return school;
}

// Keyring calls on the blocking-call pool: they may wait for the desktop's
// unlock prompt. The awaitables are kept in named variables by the callers
// (g++ 12 destroys captured values of a temporary awaitable twice).
auto readPassword(std::shared_ptr<SecretBackend> secrets, bool allowInteraction) {
  return offload([secrets, allowInteraction] { return PasswordVault(*secrets).read(allowInteraction); });
}

auto writePassword(std::shared_ptr<SecretBackend> secrets, std::string password) {
  return offload([secrets, password] { PasswordVault(*secrets).write(password); });
}

auto restorePassword(std::shared_ptr<SecretBackend> secrets, std::optional<std::string> previous) {
  return offload([secrets, previous] { undoPasswordWrite(*secrets, previous); });
}

// The state store's "snapshot" when it is an object, else an empty object.
const Json& storedSnapshot(const LocalState& store) {
  static const Json kNone = Json::object();
  const Json* stored = member(store.value(), "snapshot");
  return stored && stored->is_object() ? *stored : kNone;
}

bool isListOfObjects(const Json* value) {
  if (!value || !value->is_array()) return false;
  for (const Json& item : *value) {
    if (!item.is_object()) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<SchoolService> makeSchoolService(LocalState& store) {
  auto secrets =
      std::make_shared<SecretServiceBackend>(PasswordVault::kService, PasswordVault::kAccount, PasswordVault::kLabel);
  return std::make_unique<SchoolClient>(store, std::move(secrets), SchoolClient::Options{});
}

Json signedOutSnapshot() { return LocalState::emptySnapshot(); }

SchoolClient::SchoolClient(LocalState& store, std::shared_ptr<SecretBackend> secrets, Options options)
    : store_(store), secrets_(std::move(secrets)), options_(std::move(options)) {}

SchoolClient::~SchoolClient() {
  // Work still suspended finds the client gone when it resumes.
  alive_.reset();
  automaticTimer_.reset();
  cancelAutomaticAttempt();
  if (active_) active_->connection.invalidate();
  if (session_) session_->invalidate();
}

Json SchoolClient::account() const {
  const Json* school = member(store_.value(), "school");
  return school && school->is_object() ? *school : Json::object();
}

Task<Json> SchoolClient::parse(std::string kind, Json data) {
  if (!parser) throw AppError(kNoParser);
  auto call = parser;
  Json answer = co_await call(std::move(kind), std::move(data));
  if (!answer.is_object()) throw AppError(kUnparsable);
  co_return answer;
}

Task<Json> SchoolClient::connect(Json args, bool automatic) {
  return connectWith(std::move(args), automatic, nullptr);
}

Task<Json> SchoolClient::connectWith(Json args, bool automatic, std::shared_ptr<CancelToken> task) {
  assertMainContext();
  std::weak_ptr<bool> alive = alive_;

  // 1-5: nothing changes when these fail.
  if (active_) throw AppError(kInProgress);
  const std::string* address = stringMember(args, "baseURL");
  const std::string* typedName = stringMember(args, "username");
  const std::string* typedPassword = stringMember(args, "password");
  if (!address || !typedName || !typedPassword) throw AppError(kInvalidInput);
  const std::string userName = trimUserName(*typedName);
  const std::string password = *typedPassword;
  if (userName.empty() || password.empty()) throw AppError(kInvalidInput);
  const Url origin = portalOrigin(*address);
  const std::string baseURL = origin.toString();

  // 6-7
  const std::int64_t attempt = ++generation_;
  const Session connection{schoolSession(origin, options_.timeouts), CancelToken::create()};
  active_ = ConnectionAttempt{attempt, automatic, connection};

  // However the attempt ends: a failed one closes its own session, and the
  // attempt stops being the one in progress.
  bool succeeded = false;
  struct End {
    SchoolClient* client;
    std::weak_ptr<bool> alive;
    std::int64_t attempt;
    const Session& connection;
    const bool& succeeded;
    ~End() {
      if (!succeeded) connection.invalidate();
      if (alive.expired()) return;
      if (client->active_ && client->active_->generation == attempt) client->active_.reset();
    }
  } end{this, alive, attempt, connection, succeeded};

  auto check = [&] {
    if (alive.expired() || (task && task->cancelled())) throw CancelledError();
    if (generation_ != attempt || !active_ || active_->generation != attempt) throw CancelledError();
  };
  auto current = [&] {
    return !alive.expired() && generation_ == attempt && active_ && active_->generation == attempt;
  };

  // 8
  std::string loginPage =
      co_await request(connection.http, origin, "/public/", "GET", std::nullopt, std::nullopt, std::nullopt,
                       connection.token);
  check();
  Json loginFields = co_await parse("fields", pageData(std::move(loginPage)));
  check();

  // 9-11
  std::string body = encodeForm(signInForm(loginFields, userName, password));
  std::string home = co_await request(connection.http, origin, "/guardian/home.html", "POST", std::move(body),
                                      kFormType, std::nullopt, connection.token);
  check();
  Json signIn = co_await parse("fields", pageData(home));
  check();
  if (const Json* flag = member(signIn, "signIn"); flag && flag->is_boolean() && flag->get<bool>()) {
    throw AppError(kSignInFailed);
  }

  // 12: three pages side by side, awaited in order.
  auto fetches = CancelToken::create();
  if (connection.token->cancelled()) throw CancelledError();
  CancelToken::Registration link = connection.token->onCancel([fetches] { fetches->cancel(); });
  auto get = [&](const char* path) {
    return request(connection.http, origin, path, "GET", std::nullopt, std::nullopt, std::nullopt, fetches);
  };
  Started<std::string> weekFetch(get("/guardian/myschedule.html"));
  Started<std::string> matrixFetch(get("/guardian/myschedulematrix.html"));
  Started<std::string> attendanceFetch(get("/guardian/attendance.html"));
  std::string week, matrix, attendance;
  std::exception_ptr failure;
  bool matrixAwaited = false;
  try {
    week = co_await weekFetch;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    matrixAwaited = true;
    try {
      matrix = co_await matrixFetch;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    fetches->cancel();
    if (!matrixAwaited) {
      try {
        (void)co_await matrixFetch;
      } catch (...) {
      }
    }
    try {
      (void)co_await attendanceFetch;
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  try {
    attendance = co_await attendanceFetch;
  } catch (...) {
    attendance.clear();
  }
  check();
  Json snapshot = co_await parse(
      "snapshot", snapshotData(std::move(week), std::move(matrix), std::move(home), std::move(attendance)));
  check();

  // 13
  carryOverAssignments(snapshot, account(), baseURL, userName, storedSnapshot(store_));

  // 14: the keyring calls may wait for the desktop's unlock prompt, so they
  // run off the main context; a sign-in that was superseded meanwhile puts
  // the keyring back and stops.
  std::optional<std::string> previous;
  std::shared_ptr<SecretBackend> secrets = secrets_;
  if (!automatic) {
    auto read = readPassword(secrets, true);
    previous = co_await read;
    check();
    auto write = writePassword(secrets, password);
    co_await write;
    if (!current()) {
      auto undo = restorePassword(secrets, previous);
      co_await undo;
      throw CancelledError();
    }
  }

  // 15
  Json next = store_.value();
  next["school"] = accountOf(baseURL, userName);
  next["snapshot"] = snapshot;
  std::exception_ptr storeFailure;
  try {
    store_.replace(std::move(next));
  } catch (...) {
    storeFailure = std::current_exception();
  }
  if (storeFailure) {
    if (!automatic) {
      auto undo = restorePassword(secrets, previous);
      co_await undo;
    }
    std::rethrow_exception(storeFailure);
  }

  // 16
  if (session_) session_->invalidate();
  session_ = connection;
  succeeded = true;
  co_return snapshot;
}

Task<Json> SchoolClient::sync() {
  assertMainContext();
  std::weak_ptr<bool> alive = alive_;
  cancelAutomaticAttempt();
  if (active_) throw AppError(kInProgress);
  std::shared_ptr<SecretBackend> secrets = secrets_;
  auto read = readPassword(secrets, true);
  std::optional<std::string> password = co_await read;
  if (alive.expired()) throw CancelledError();
  Json stored = account();
  if (!password || !stored.contains("baseURL") || !stored.contains("username")) throw AppError(kConnectFirst);
  cancelAutomaticAttempt();
  co_return co_await connectWith(signInArgs(stored["baseURL"], stored["username"], *password), false, nullptr);
}

void SchoolClient::logout() {
  assertMainContext();
  cancelAutomaticAttempt();
  ++generation_;
  if (active_) {
    active_->connection.invalidate();
    active_.reset();
  }
  if (session_) {
    session_->invalidate();
    session_.reset();
  }
  if (!PasswordVault(*secrets_).remove()) throw AppError(PasswordVault::kDeleteFailed);
  Json next = store_.value();
  next.erase("school");
  next["snapshot"] = signedOutSnapshot();
  store_.replace(std::move(next));
}

Task<Json> SchoolClient::course(std::string id) {
  assertMainContext();
  std::weak_ptr<bool> alive = alive_;
  // 1-3
  cancelAutomaticAttempt();
  if (active_) throw AppError(kWaitForSync);
  ++courseLoads_;
  struct Load {
    SchoolClient* client;
    std::weak_ptr<bool> alive;
    ~Load() {
      if (!alive.expired()) --client->courseLoads_;
    }
  } load{this, alive};
  // 4-6
  const std::int64_t generation = generation_;
  const Json stored = account();
  const Json* base = member(stored, "baseURL");
  std::optional<Url> origin;
  if (base && base->is_string()) origin = parseUrl(base->get<std::string>());
  const Json* storedSnapshot = member(store_.value(), "snapshot");
  const Json* found = storedSnapshot ? findCourse(*storedSnapshot, id) : nullptr;
  if (!session_ || !origin || !found) throw AppError(kRefreshFirst);
  const Session session = *session_;
  const Json course = *found;
  const Json snapshotAtStart = *storedSnapshot;
  std::optional<Url> details = detailsUrl(course, *origin);
  if (!details) throw AppError(kNoDetailsPage);
  const std::string detailsText = details->toString();

  // 7-9
  std::string page = co_await request(session.http, *origin, detailsText, "GET", std::nullopt, std::nullopt,
                                      std::nullopt, session.token);
  if (alive.expired()) throw CancelledError();
  Json answer = co_await parse("details", detailsData(page, Json::array()));
  if (alive.expired()) throw CancelledError();
  if (const Json* lookup = member(answer, "lookup"); lookup && lookup->is_object()) {
    std::string body = writeJson(*lookup);
    std::string reply = co_await request(session.http, *origin, kLookupPath, "POST", std::move(body), kLookupType,
                                         detailsText, session.token);
    if (alive.expired()) throw CancelledError();
    Json list = parseJson(reply);
    if (!list.is_array()) throw AppError(kInvalidAssignments);
    answer = co_await parse("details", detailsData(std::move(page), std::move(list)));
    if (alive.expired()) throw CancelledError();
  }

  // 10-11
  if (generation_ != generation) throw CancelledError();
  if (const Json* assignments = member(answer, "assignments"); isListOfObjects(assignments)) {
    const Json* now = member(store_.value(), "snapshot");
    Json base = now && now->is_object() ? *now : snapshotAtStart;
    store_.set("snapshot", mergeAssignments(std::move(base), course, id, *assignments));
  }
  // 12
  answer.erase("lookup");
  co_return answer;
}

void SchoolClient::cancelAutomaticAttempt() {
  ++automaticTaskGeneration_;
  if (automaticTask_) {
    std::shared_ptr<CancelToken> task = std::move(automaticTask_);
    automaticTask_.reset();
    task->cancel();
  }
  if (active_ && active_->automatic) {
    ++generation_;
    Session connection = active_->connection;
    active_.reset();
    connection.invalidate();
  }
}

void SchoolClient::startAutomaticSync() {
  assertMainContext();
  if (automaticTimer_) return;
  automaticTimer_ = std::make_unique<Timer>(options_.automaticInterval, [this] { enqueueAutomaticSync(); });
  enqueueAutomaticSync();
}

void SchoolClient::stopAutomaticTimer() { automaticTimer_.reset(); }

void SchoolClient::enqueueAutomaticSync() {
  if (automaticTask_ || active_ || courseLoads_ > 0 || !parser) return;
  Json stored = account();
  const std::string* base = stringMember(stored, "baseURL");
  const std::string* user = stringMember(stored, "username");
  if (!base || base->empty() || !user || user->empty()) return;
  const std::int64_t taskGeneration = ++automaticTaskGeneration_;
  automaticTask_ = CancelToken::create();
  spawn(automaticRun(alive_, taskGeneration, *base, *user, automaticTask_));
}

Task<void> SchoolClient::automaticRun(std::weak_ptr<bool> alive, std::int64_t taskGeneration, std::string baseURL,
                                      std::string userName, std::shared_ptr<CancelToken> task) {
  if (alive.expired()) co_return;
  try {
    if (!task->cancelled()) {
      std::shared_ptr<SecretBackend> secrets = secrets_;
      auto read = readPassword(secrets, false);
      std::optional<std::string> password = co_await read;
      if (alive.expired()) co_return;
      if (password && !password->empty() && !task->cancelled()) {
        co_await connectWith(signInArgs(baseURL, userName, *password), true, task);
        if (alive.expired()) co_return;
        if (onAutomaticSync) {
          auto notify = onAutomaticSync;
          notify();
        }
      }
    }
  } catch (...) {
    // An automatic synchronisation fails silently; the next tick tries again.
  }
  if (alive.expired()) co_return;
  if (automaticTaskGeneration_ == taskGeneration) automaticTask_.reset();
}

}  // namespace mb::school
