// The desktop's secret store, reduced to the three outcomes the vault needs.
#pragma once

#include <string>
#include <string_view>

namespace mb::school {

enum class SecretStatus {
  ok,        // done, or found
  notFound,  // no stored item
  failed,    // anything else: locked, refused, no secret service, unusable data
};

struct SecretLookup {
  SecretStatus status = SecretStatus::failed;
  std::string secret;  // the stored bytes when status is ok
};

// One secret item, identified by the implementation. Calls block; with
// interaction allowed, the desktop may ask the user (to unlock) meanwhile.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  // Without interaction a locked item is a failure, never a prompt.
  virtual SecretLookup lookup(bool allowInteraction) = 0;
  // Replaces the data of the existing item, keeping its other attributes;
  // notFound when there is none.
  virtual SecretStatus update(std::string_view secret) = 0;
  // Creates the item.
  virtual SecretStatus add(std::string_view secret) = 0;
  // Deletes every matching item; notFound when there was none.
  virtual SecretStatus remove() = 0;
};

}  // namespace mb::school
