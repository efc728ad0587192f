// What the bridge router needs of its owner: a way to push events to the
// page, and the window that opened windows belong to.
#pragma once

#include <string>

#include "base/core/json_util.h"

typedef struct _GtkWindow GtkWindow;

namespace mb {

// Pushes one event to the page, or drops it when no page is loaded.
class PageEvents {
 public:
  virtual ~PageEvents() = default;
  virtual void event(const std::string& name, const Json& value) = 0;
};

class RouterHost : public PageEvents {
 public:
  // The main window, or nullptr before it exists.
  virtual GtkWindow* mainWindow() = 0;
};

}  // namespace mb
