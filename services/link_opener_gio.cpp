#include "services/link_opener_gio.h"

#include <gio/gio.h>

namespace mb::services {

void DefaultBrowser::openLink(const std::string& url) {
  // A missing handler leaves nothing to open; the forum view stays as it is.
  g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

}  // namespace mb::services
