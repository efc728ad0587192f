/*
 * Stores one account's secret as a libsecret item and maps each outcome to ok, notFound or failed.
 * Lookup, update and remove share one path: connect to the service, search by the two attributes,
 * then act on the list found. Adding skips the search and stores directly. An item that is still
 * locked counts as failed in those three, so a stored secret is not mistaken for an absent one.
 * Neither the connection nor the items are kept between calls.
 */
#include "school/secret_service_backend.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace mb::school {
namespace {

// The schema only names the two attributes; searches do not match on the
// schema name, so an item stored by another client (secret-tool) is found.
const SecretSchema* schema() {
  // Static, because the pointer handed out is used by both the search and the store; the null name
  // ends the attribute list.
  static const SecretSchema kSchema = {
      "cn.org.fenmoor.marrowby.native.account",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

// unique_ptr skips its deleter for null, so g_error_free is reached only when a call really set an
// error.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

// A list of SecretItem references, released with the list.
class ItemList {
 public:
  // Takes over the list and one reference per item; a null list is GLib's empty list and is valid
  // here.
  explicit ItemList(GList* items) : items_(items) {}
  ~ItemList() { g_list_free_full(items_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  GList* get() const { return items_; }
  bool empty() const { return items_ == nullptr; }
  // Reads the head node directly, so callers must have checked empty() first.
  SecretItem* first() const { return SECRET_ITEM(items_->data); }

 private:
  GList* items_;
};

ServicePtr connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (service == nullptr || error) {
    if (service != nullptr) g_object_unref(service);
    return nullptr;
  }
  return ServicePtr(service);
}

// The table has no free functions and holds only borrowed pointers, so both strings must outlive
// it. The callers pass the backend's own members, which do.
AttributesPtr attributes(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return AttributesPtr(table);
}

// Searches every matching item. With `unlock`, locked items are unlocked
// first, which may show the desktop's prompt; without it nothing prompts and
// locked items come back locked. Secrets of unlocked items are loaded.
// nullptr when the search itself fails.
std::unique_ptr<ItemList> search(SecretService* service, GHashTable* attrs, bool unlock) {
  // Without SECRET_SEARCH_ALL the search would stop at one match, and remove() would leave
  // duplicates behind.
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
  if (unlock) flags |= SECRET_SEARCH_UNLOCK;
  GError* raw = nullptr;
  GList* found = secret_service_search_sync(service, schema(), attrs, static_cast<SecretSearchFlags>(flags),
                                            nullptr, &raw);
  // Wrapped before the error is examined, so a list that came with an error is freed too.
  auto items = std::make_unique<ItemList>(found);
  ErrorPtr error(raw);
  if (error) return nullptr;
  return items;
}

bool anyLocked(const ItemList& items) {
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
  }
  return false;
}

// Every item of the account; nullptr when the secret service cannot be
// reached or the search fails. The items keep the service alive.
std::unique_ptr<ItemList> findItems(const std::string& service, const std::string& account, bool unlock) {
  ServicePtr connection = connect();
  if (!connection) return nullptr;
  AttributesPtr attrs = attributes(service, account);
  return search(connection.get(), attrs.get(), unlock);
}

// The length is passed because a string_view need not end in a NUL.
ValuePtr textValue(std::string_view secret) {
  return ValuePtr(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
}

}  // namespace

SecretServiceBackend::SecretServiceBackend(std::string service, std::string account, std::string label)
    : service_(std::move(service)), account_(std::move(account)), label_(std::move(label)) {}

SecretLookup SecretServiceBackend::lookup(bool allowInteraction) {
  auto items = findItems(service_, account_, allowInteraction);
  if (!items) return {};
  if (items->empty()) return {SecretStatus::notFound, {}};
  SecretItem* item = items->first();
  // Also reached with interaction allowed, when the user dismisses the prompt.
  if (secret_item_get_locked(item)) return {};
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return {};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The bytes belong to `value`, so they are copied before it goes; the explicit length keeps
  // embedded NULs.
  return {SecretStatus::ok, std::string(bytes, length)};
}

SecretStatus SecretServiceBackend::update(std::string_view secret) {
  auto items = findItems(service_, account_, true);
  if (!items) return SecretStatus::failed;
  if (items->empty()) return SecretStatus::notFound;
  SecretItem* item = items->first();
  if (secret_item_get_locked(item)) return SecretStatus::failed;
  ValuePtr value = textValue(secret);
  GError* raw = nullptr;
  gboolean done = secret_item_set_secret_sync(item, value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  return done && !error ? SecretStatus::ok : SecretStatus::failed;
}

SecretStatus SecretServiceBackend::add(std::string_view secret) {
  ServicePtr service = connect();
  if (!service) return SecretStatus::failed;
  AttributesPtr attrs = attributes(service_, account_);
  ValuePtr value = textValue(secret);
  GError* raw = nullptr;
  gboolean done = secret_service_store_sync(service.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label_.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  return done && !error ? SecretStatus::ok : SecretStatus::failed;
}

SecretStatus SecretServiceBackend::remove() {
  auto items = findItems(service_, account_, true);
  if (!items) return SecretStatus::failed;
  if (items->empty()) return SecretStatus::notFound;
  // Tested before the first deletion: one locked item among three then fails the call with all
  // three still there, not after two are gone.
  if (anyLocked(*items)) return SecretStatus::failed;
  for (GList* l = items->get(); l != nullptr; l = l->next) {
    GError* raw = nullptr;
    gboolean done = secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &raw);
    ErrorPtr error(raw);
    // Items deleted before this one stay deleted; failed therefore does not mean that nothing
    // changed.
    if (!done || error) return SecretStatus::failed;
  }
  return SecretStatus::ok;
}

}  // namespace mb::school
