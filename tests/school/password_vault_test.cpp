/*
 * Checks how PasswordVault turns a backend's status codes into values, errors and booleans, with
 * no real keyring involved. Each test puts a vault over a MemorySecrets, sets the stored item or a
 * forced status directly, calls the vault, and then judges the result and, where it matters, what
 * the backend holds.
 */
#include "school/password_vault.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/core/app_error.h"
#include "tests/support/error_of.h"

namespace mb::school {
namespace {

// A secret store in memory whose next answers can be forced.
class MemorySecrets : public SecretBackend {
 public:
  std::optional<std::string> item;
  // A forced status is returned before `item` is looked at, so it leaves the stored secret
  // untouched, and it stays in force until the test clears it.
  std::optional<SecretStatus> forceLookup, forceUpdate, forceAdd, forceRemove;
  std::vector<bool> lookups;  // allowInteraction of every lookup

  SecretLookup lookup(bool allowInteraction) override {
    lookups.push_back(allowInteraction);
    if (forceLookup) return {*forceLookup, {}};
    if (!item) return {SecretStatus::notFound, {}};
    return {SecretStatus::ok, *item};
  }
  SecretStatus update(std::string_view secret) override {
    if (forceUpdate) return *forceUpdate;
    if (!item) return SecretStatus::notFound;
    item = std::string(secret);
    return SecretStatus::ok;
  }
  SecretStatus add(std::string_view secret) override {
    if (forceAdd) return *forceAdd;
    item = std::string(secret);
    return SecretStatus::ok;
  }
  SecretStatus remove() override {
    if (forceRemove) return *forceRemove;
    if (!item) return SecretStatus::notFound;
    item.reset();
    return SecretStatus::ok;
  }
};

using test::errorOf;

TEST(PasswordVault, ReadMapsTheThreeOutcomes) {
  MemorySecrets secrets;
  PasswordVault vault(secrets);
  EXPECT_EQ(vault.read(false), std::nullopt);
  secrets.item = "";
  EXPECT_EQ(vault.read(true), "");  // an empty stored password is still a password
  secrets.item = "p\xC3\xA4ss";
  EXPECT_EQ(vault.read(false), "p\xC3\xA4ss");
  EXPECT_EQ(secrets.lookups, (std::vector<bool>{false, true, false}));

  // The byte 0xFF never occurs in UTF-8, so a lookup that succeeds must still end in the same
  // error as a failed one.
  secrets.item = "bad\xFF";
  EXPECT_EQ(errorOf([&] { vault.read(true); }), "Could not open the saved password in the keyring.");
  secrets.forceLookup = SecretStatus::failed;
  EXPECT_EQ(errorOf([&] { vault.read(false); }), "Could not open the saved password in the keyring.");
}

TEST(PasswordVault, WriteUpdatesOrAddsWithItsOwnMessages) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<SecretStatus> update, add;
    const char* error;
    std::optional<std::string> after;
  };
  // With nothing stored, update() answers notFound and the secret has to arrive through add().
  // With "old" stored and update() refused, falling back to add() would leave "new" behind, which
  // the last case rules out.
  const Case cases[] = {
      {"adds when missing", std::nullopt, std::nullopt, std::nullopt, "", "new"},
      {"updates in place", "old", std::nullopt, std::nullopt, "", "new"},
      {"add refused", std::nullopt, std::nullopt, SecretStatus::failed,
       "Could not save the password in the keyring.", std::nullopt},
      {"update refused", "old", SecretStatus::failed, std::nullopt, "Could not update the saved password.", "old"},
  };
  for (const Case& c : cases) {
    MemorySecrets secrets;
    secrets.item = c.before;
    secrets.forceUpdate = c.update;
    secrets.forceAdd = c.add;
    PasswordVault vault(secrets);
    EXPECT_EQ(errorOf([&] { vault.write("new"); }), c.error) << c.name;
    EXPECT_EQ(secrets.item, c.after) << c.name;
  }
}

TEST(PasswordVault, RemoveCountsAMissingItemAsGone) {
  MemorySecrets secrets;
  PasswordVault vault(secrets);
  secrets.item = "x";
  EXPECT_TRUE(vault.remove());
  EXPECT_TRUE(vault.remove());
  // The item is put back so that the false below can come only from the forced failure, as a
  // missing item counts as removed.
  secrets.item = "x";
  secrets.forceRemove = SecretStatus::failed;
  EXPECT_FALSE(vault.remove());
}

}  // namespace
}  // namespace mb::school
