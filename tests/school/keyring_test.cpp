// The password vault against a real gnome-keyring on a private session bus,
// cross-checked with secret-tool, an independent Secret Service client.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/core/app_error.h"
#include "tests/support/error_of.h"
#include "school/password_vault.h"
#include "school/secret_service_backend.h"
#include "tests/school/keyring_session.h"

namespace mb::school {
namespace {

// The bus log names this service if the keyring asks the desktop for a prompt, so its absence
// shows that none was requested.
constexpr const char* kPrompterActivation = "org.gnome.keyring.SystemPrompter";

// The vault is built from the backend, so the backend must be declared first. Both exist before a
// test body creates its KeyringSession, and that session is gone again before they are destroyed.
class KeyringTest : public ::testing::Test {
 protected:
  SecretServiceBackend backend{PasswordVault::kService, PasswordVault::kAccount, PasswordVault::kLabel};
  PasswordVault vault{backend};

  std::string lookupWithSecretTool(test::KeyringSession& keyring, int* status = nullptr) {
    // Looks up by the vault's own service and account. The status tells a missing item from one
    // whose secret is empty, since the output alone is empty in both cases.
    return keyring.secretTool({"lookup", "service", PasswordVault::kService, "account", PasswordVault::kAccount}, "",
                              status);
  }
};

using test::errorOf;

TEST_F(KeyringTest, StoresReplacesAndDeletesTheItemThatSecretToolSees) {
  test::KeyringSession keyring;
  EXPECT_EQ(vault.read(false), std::nullopt);

  vault.write("p\xC3\xA4ss word");
  EXPECT_EQ(lookupWithSecretTool(keyring), "p\xC3\xA4ss word");
  EXPECT_EQ(vault.read(false), "p\xC3\xA4ss word");

  vault.write("second");
  EXPECT_EQ(lookupWithSecretTool(keyring), "second");
  // Replaced in place: still one item.
  std::string listing = keyring.secretTool({"search", "--all", "service", PasswordVault::kService});
  // Two items with this secret would put the first and last match at different offsets.
  EXPECT_EQ(listing.find("secret = second"), listing.rfind("secret = second")) << listing;

  EXPECT_TRUE(vault.remove());
  int status = 0;
  // secret-tool lookup exits with a non-zero status when nothing matches.
  lookupWithSecretTool(keyring, &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(vault.read(true), std::nullopt);
  EXPECT_TRUE(vault.remove());  // nothing left to delete still means gone
}

TEST_F(KeyringTest, FindsAndUpdatesAnItemWrittenByAnotherClientKeepingItsAttributes) {
  test::KeyringSession keyring;
  int status = -1;
  // The vault's two attributes are joined by a third, "note", that the vault does not know.
  keyring.secretTool({"store", "--label=other", "service", PasswordVault::kService, "account",
                      PasswordVault::kAccount, "note", "kept"},
                     "from-secret-tool", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(vault.read(false), "from-secret-tool");
  vault.write("updated");
  // Looking up by the note alone shows that write changed the existing item. A newly created item
  // would lack the note, and this lookup would then find the old secret or nothing.
  EXPECT_EQ(keyring.secretTool({"lookup", "note", "kept"}), "updated");
}

TEST_F(KeyringTest, SecretThatIsNotUtf8CannotBeOpened) {
  test::KeyringSession keyring;
  int status = -1;
  // The bytes 0xFF and 0xFE never occur in UTF-8. The read must throw, not return nullopt, so that
  // an unusable password is not taken for a missing one.
  keyring.secretTool({"store", "--label=x", "service", PasswordVault::kService, "account", PasswordVault::kAccount},
                     "bad\xFF\xFE", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(errorOf([&] { vault.read(false); }), "Could not open the saved password in the keyring.");
}

// A locked collection is not "no password", and the automatic path never
// asks the desktop's prompter to unlock it.
TEST_F(KeyringTest, LockedKeyringFailsWithoutPromptingAndKeepsTheItem) {
  test::KeyringSession keyring;
  vault.write("secret");
  // Locking comes after the write because storing the item needs an unlocked collection.
  keyring.lockLogin();

  EXPECT_EQ(errorOf([&] { vault.read(false); }), "Could not open the saved password in the keyring.");
  EXPECT_EQ(keyring.busLog().find(kPrompterActivation), std::string::npos) << keyring.busLog();

  // With interaction allowed the unlock is attempted; with no display the
  // prompt cannot show, so every operation fails and the item stays.
  EXPECT_EQ(errorOf([&] { vault.read(true); }), "Could not open the saved password in the keyring.");
  EXPECT_EQ(errorOf([&] { vault.write("other"); }), "Could not update the saved password.");
  EXPECT_FALSE(vault.remove());
  // A locked item's secret cannot be listed, so its label is what proves that the item is still
  // there.
  std::string listing = keyring.secretTool({"search", "--all", "service", PasswordVault::kService});
  EXPECT_NE(listing.find(std::string("label = ") + PasswordVault::kLabel), std::string::npos) << listing;
}

TEST_F(KeyringTest, NoSessionBusIsAFailureNotAMissingPassword) {
  // No KeyringSession exists in this test to restore the address, so it is copied and put back by
  // hand. Afterwards `old` serves only to tell whether the variable was set.
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/marrowby-test-bus", 1);
  // These are EXPECT checks because a failing ASSERT would return before the address is restored.
  // remove gives false here, whereas on a working keyring with no item it gives true.
  EXPECT_EQ(errorOf([&] { vault.read(false); }), "Could not open the saved password in the keyring.");
  EXPECT_EQ(errorOf([&] { vault.write("x"); }), "Could not update the saved password.");
  EXPECT_FALSE(vault.remove());
  if (old) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace mb::school
