// The interface's language on the native side: the page shows English or
// Chinese by the stored "language" choice, and the menu bar and the web
// engine's own controls (the date fields) follow the same choice. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mb::services {

// "en" or "zh" for a stored choice: "en" and "zh" as they are; "system" (or
// anything else) the first of the desktop's languages that is English or
// Chinese, and English when none is. The page resolves "system" the same
// way over navigator.languages. `desktopLanguages` is most preferred first,
// as g_get_language_names() gives them ("zh_CN.UTF-8", "zh_CN", "zh", "C").
std::string interfaceLanguage(std::string_view choice, const std::vector<std::string>& desktopLanguages);

// The languages the web engine is told to prefer for a stored choice, most
// preferred first: "en_US" or "zh_CN" for a chosen language (the engine
// formats dates in its first language), the desktop's own languages for
// "system" (without encodings, modifiers, "C" or "POSIX").
std::vector<std::string> webLanguages(std::string_view choice, const std::vector<std::string>& desktopLanguages);

}  // namespace mb::services
