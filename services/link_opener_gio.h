// The Linux layer of opening an address: GIO's default handler.
#pragma once

#include <string>

#include "services/link_opener.h"

namespace mb::services {

// The desktop's handler for the address's scheme (GIO's default handler).
class DefaultBrowser final : public LinkOpener {
 public:
  void openLink(const std::string& url) override;
};

}  // namespace mb::services
