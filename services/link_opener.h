// Opening an address in the user's default browser.
#pragma once

#include <string>

namespace mb::services {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual void openLink(const std::string& url) = 0;
};

// The desktop's handler for the address's scheme (GIO's default handler).
class DefaultBrowser final : public LinkOpener {
 public:
  void openLink(const std::string& url) override;
};

}  // namespace mb::services
