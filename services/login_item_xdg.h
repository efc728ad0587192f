// The Linux layer of the login item: the XDG autostart entry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "services/login_item.h"

namespace mb::services {

// An argument quoted for a desktop entry's Exec key: in double quotes with
// ", `, $ and \ escaped, "%" doubled, then escaped again as a string value.
std::string desktopEntryArgument(std::string_view argument);

// The autostart entry that starts `executable` with kAutostartFlag.
std::string autostartEntry(const std::filesystem::path& executable);

class XdgAutostart final : public LoginItem {
 public:
  // `configHome` is $XDG_CONFIG_HOME (or ~/.config); the entry starts
  // `executable`.
  XdgAutostart(std::filesystem::path configHome, std::filesystem::path executable);
  // The user's configuration folder: $XDG_CONFIG_HOME, or ~/.config.
  static std::filesystem::path userConfigHome();

  void enable() override;
  void disable() override;
  // The entry exists, reads as a desktop entry, its command runs our
  // executable, and neither Hidden nor X-GNOME-Autostart-enabled turns it off.
  bool enabled() const override;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path executable_;
};

}  // namespace mb::services
