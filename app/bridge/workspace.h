// The desktop's workspace: opening links and showing files. Behind an
// interface so the router can be tested without a desktop session.
#pragma once

#include <filesystem>
#include <string>

#include "base/async/task.h"

namespace mb {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a web link with the desktop's default handler. Throws AppError
  // with the desktop's sentence when it could not open the link.
  virtual void openLink(const std::string& url) = 0;
  // Shows the file selected in a file-manager window, or else opens its
  // folder with the desktop's handler of folders; the file need not exist.
  // Throws AppError with the desktop's sentence when neither could.
  virtual Task<void> revealFile(std::filesystem::path file) = 0;
};

}  // namespace mb
