// The one stored secret of the school client: the portal password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "school/secret_backend.h"

namespace mb::school {

class PasswordVault {
 public:
  static constexpr const char* kService = "cn.org.fenmoor.marrowby.native.account";
  static constexpr const char* kAccount = "powerschool";
  static constexpr const char* kLabel = "Marrowby PowerSchool password";  // of a new item
  static constexpr const char* kUpdateFailed = "Could not update the saved password.";
  static constexpr const char* kDeleteFailed = "Could not delete the saved password.";

  explicit PasswordVault(SecretBackend& backend) : backend_(backend) {}
  PasswordVault(const PasswordVault&) = delete;
  PasswordVault& operator=(const PasswordVault&) = delete;

  // The stored password, or nullopt when there is none. A locked store, a
  // refused or failed lookup and data that is not UTF-8 throw AppError
  // texts::kKeyringOpenFailed. Without interaction nothing ever prompts.
  std::optional<std::string> read(bool allowInteraction);

  // Replaces the stored password, or creates the item when there is none
  // (failure: texts::kKeyringSaveFailed). Any other failure throws
  // kUpdateFailed. A failed write leaves the item as it was.
  void write(std::string_view password);

  // Deletes the item. True when it is gone (deleted, or there was none); the
  // callers decide what a failure means.
  bool remove();

 private:
  SecretBackend& backend_;  // not owned; outlives the vault
};

}  // namespace mb::school
