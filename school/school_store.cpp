/*
 * Maps the account and snapshot to two entries of the shared state, checking their shape on each
 * read and keeping no copy of its own. Changes to both entries are made on a copy of the whole
 * state and handed over by one replace, so account and snapshot change together.
 */
#include "school/school_store.h"

#include "base/state/local_state.h"

namespace mb::school {
namespace {

constexpr const char* kAccountKey = "school";
constexpr const char* kSnapshotKey = "snapshot";

}  // namespace

Json SchoolStore::emptySnapshot() {
  Json snapshot = Json::object();
  for (const char* list : {"courses", "schedule", "assignments", "attendance"}) snapshot[list] = Json::array();
  return snapshot;
}

std::optional<Account> SchoolStore::account() const {
  // The named copy keeps alive the texts that both pointers below refer to.
  const Json record = accountRecord();
  const std::string* baseUrl = stringMember(record, "baseURL");
  const std::string* username = stringMember(record, "username");
  if (baseUrl == nullptr || username == nullptr) return std::nullopt;
  return Account{*baseUrl, *username};
}

Json SchoolStore::accountRecord() const {
  const Json* record = member(store_.value(), kAccountKey);
  return record != nullptr && record->is_object() ? *record : Json::object();
}

const Json& SchoolStore::snapshot() const {
  // Static, because the function returns a reference; in the other case it points into the store
  // itself, so copy it before writing there.
  static const Json kNone = Json::object();
  const Json* stored = member(store_.value(), kSnapshotKey);
  return stored != nullptr && stored->is_object() ? *stored : kNone;
}

void SchoolStore::signedIn(const Account& account, Json snapshot) {
  Json next = store_.value();
  Json record = Json::object();
  record["baseURL"] = account.baseUrl;
  record["username"] = account.username;
  next[kAccountKey] = std::move(record);
  next[kSnapshotKey] = std::move(snapshot);
  store_.replace(std::move(next));
}

void SchoolStore::setSnapshot(Json snapshot) { store_.set(kSnapshotKey, std::move(snapshot)); }

void SchoolStore::signedOut() {
  Json next = store_.value();
  next.erase(kAccountKey);
  // Four empty lists rather than an erased key, so readers still find arrays.
  next[kSnapshotKey] = emptySnapshot();
  store_.replace(std::move(next));
}

}  // namespace mb::school
