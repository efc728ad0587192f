// The login item: whether the desktop starts Marrowby at login. On a
// freedesktop desktop this is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/cn.org.fenmoor.marrowby.desktop, whose command
// holds kAutostartFlag so that a start at login keeps the window hidden.
#pragma once

#include <string_view>

namespace mb::services {

// The argument the login item starts the app with, which the app reads back
// as a start at login.
inline constexpr std::string_view kAutostartFlag = "--autostart";

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Throws the system's error when it cannot be registered.
  virtual void enable() = 0;
  // Removing an item that is not there succeeds. Throws the system's error.
  virtual void disable() = 0;
  // Whether the desktop will start this program at login.
  virtual bool enabled() const = 0;
};

}  // namespace mb::services
