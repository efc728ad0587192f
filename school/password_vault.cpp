/*
 * Turns the backend's status codes into a password, nullopt, a bool or an AppError, keeping no
 * copy of the secret between calls.
 */
#include "school/password_vault.h"

#include "base/core/app_error.h"
#include "base/core/texts.h"
#include "base/core/unicode.h"

namespace mb::school {

std::optional<std::string> PasswordVault::read(bool allowInteraction) {
  SecretLookup found = backend_.lookup(allowInteraction);
  switch (found.status) {
    case SecretStatus::notFound:
      return std::nullopt;
    case SecretStatus::ok:
      // Bytes that are not UTF-8 leave the switch and share the throw of a failed lookup.
      if (isValidUtf8(found.secret)) return std::move(found.secret);
      break;
    case SecretStatus::failed:
      break;
  }
  throw AppError(texts::kKeyringOpenFailed);
}

void PasswordVault::write(std::string_view password) {
  switch (backend_.update(password)) {
    case SecretStatus::ok:
      return;
    case SecretStatus::notFound:
      // Reached only when update found no item; here even notFound from add counts as a failed
      // save.
      if (backend_.add(password) != SecretStatus::ok) throw AppError(texts::kKeyringSaveFailed);
      return;
    case SecretStatus::failed:
      break;
  }
  throw AppError(kUpdateFailed);
}

// Reports failure through its result, where read and write throw.
bool PasswordVault::remove() { return backend_.remove() != SecretStatus::failed; }

}  // namespace mb::school
