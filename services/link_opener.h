// Opening an address in the user's default browser.
#pragma once

#include <string>

namespace mb::services {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual void openLink(const std::string& url) = 0;
};

}  // namespace mb::services
