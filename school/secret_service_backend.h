// SecretBackend over the freedesktop Secret Service (gnome-keyring, KeePassXC,
// KWallet) through libsecret's full SecretService API.
//
// The simple password API is not used: with a locked collection its lookup
// answers "nothing" and its clear answers "nothing deleted", both without an
// error, which would read as "no password" while one is stored.
#pragma once

#include <string>

#include "school/secret_backend.h"

namespace mb::school {

class SecretServiceBackend final : public SecretBackend {
 public:
  // The item is the one whose attributes "service" and "account" hold these
  // values; new items go to the default collection with this label.
  SecretServiceBackend(std::string service, std::string account, std::string label);

  SecretLookup lookup(bool allowInteraction) override;
  SecretStatus update(std::string_view secret) override;
  SecretStatus add(std::string_view secret) override;
  SecretStatus remove() override;

 private:
  std::string service_;
  std::string account_;
  std::string label_;
};

}  // namespace mb::school
