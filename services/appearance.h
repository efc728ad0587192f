// The window appearance: light, dark, or the system's look, applied to every
// window of the process at once. The system's look comes from the XDG
// desktop portal's color-scheme setting, falling back to a GTK theme whose
// name ends in "-dark".
#pragma once


#include <string>

namespace mb::services {

class WindowLook {
 public:
  virtual ~WindowLook() = default;
  // "dark" or "light" fixes the look; anything else follows the system.
  virtual void apply(const std::string& appearance) = 0;
  // Whether the system's look is dark now.
  virtual bool systemIsDark() const = 0;
};

// "dark" or "light": the stored appearance, or the system's look when it
// is "system" (or anything else).
inline std::string themeFor(const std::string& appearance, const WindowLook& look) {
  if (appearance == "dark" || appearance == "light") return appearance;
  return look.systemIsDark() ? "dark" : "light";
}

// Told when the system's look changes.
class SystemLookListener {
 public:
  virtual ~SystemLookListener() = default;
  virtual void systemLookChanged() = 0;
};

}  // namespace mb::services
