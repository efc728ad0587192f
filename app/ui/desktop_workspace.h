// The desktop's workspace through GIO and the file manager's D-Bus service.
#pragma once

#include "app/bridge/workspace.h"

namespace mb {

class DesktopWorkspace final : public Workspace {
 public:
  void openLink(const std::string& url) override;
  Task<void> revealFile(std::filesystem::path file) override;
};

}  // namespace mb
