/*
 * A fixed choice returns at once; otherwise both functions walk the desktop's list in order, one
 * stopping at the first match, the other keeping every usable name.
 */
#include "services/interface_language.h"

#include <algorithm>

namespace mb::services {

std::string interfaceLanguage(std::string_view choice, const std::vector<std::string>& desktopLanguages) {
  if (choice == "en" || choice == "zh") return std::string(choice);
  for (const std::string& name : desktopLanguages) {
    // A prefix test, so "zh_TW.UTF-8" already gives "zh" without stripping the encoding.
    if (name.starts_with("zh")) return "zh";
    if (name.starts_with("en")) return "en";
  }
  return "en";
}

std::vector<std::string> webLanguages(std::string_view choice, const std::vector<std::string>& desktopLanguages) {
  if (choice == "en") return {"en_US"};
  if (choice == "zh") return {"zh_CN"};
  std::vector<std::string> languages;
  for (const std::string& name : desktopLanguages) {
    // "zh_CN.UTF-8" and "sr_RS@latin" also come bare; "C" means none.
    if (name.empty() || name == "C" || name == "POSIX" || name.find_first_of(".@") != std::string::npos) continue;
    // Keeps the first of any duplicates: "fr_FR.UTF-8", "fr_FR", "fr", "C" gives "fr_FR", "fr".
    if (std::find(languages.begin(), languages.end(), name) == languages.end()) languages.push_back(name);
  }
  if (languages.empty()) languages.push_back("en_US");
  return languages;
}

}  // namespace mb::services
