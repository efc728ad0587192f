// User-visible sentences whose wording names the desktop platform. Every
// subsystem and the interface use these constants, so the Linux wording is
// decided in one place.
#pragma once

namespace mb::texts {

inline constexpr const char* kKeyringOpenFailed = "Could not open the saved password in the keyring.";
inline constexpr const char* kKeyringSaveFailed = "Could not save the password in the keyring.";
inline constexpr const char* kNotificationsDisabled =
    "Class reminders are disabled in the desktop's notification settings.";
inline constexpr const char* kAllowNotifications =
    "Allow Marrowby in the desktop's notification settings to receive class reminders.";
inline constexpr const char* kEnableLoginItem =
    "Enable Marrowby in the desktop's startup applications settings, then try again.";
inline constexpr const char* kMoveToApplications =
    "Move Marrowby to /opt/marrowby before updating.";
inline constexpr const char* kUnsupportedProcessor = "The update does not support this computer's processor.";
inline constexpr const char* kNoPackageForComputer = "This update has no package for this computer.";
inline constexpr const char* kInvalidMinimumSystem = "Invalid minimum Linux version.";
inline constexpr const char* kTunnelCreateFailed = "Linux could not create a native tunnel interface.";
inline constexpr const char* kReplaceableExecutable =
    "The program to run as administrator can be replaced by another user, so it was not started.";

}  // namespace mb::texts
