// Which language the menu bar and the web engine follow for a stored choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/interface_language.h"

namespace mb::services {
namespace {

using Names = std::vector<std::string>;

TEST(InterfaceLanguage, AChoiceStandsForTheSameLanguageAsOnThePage) {
  struct Case {
    const char* choice;
    Names desktop;
    const char* language;
    Names web;
  };
  const Case cases[] = {
      {"zh", {"en_US.UTF-8", "en_US", "en", "C"}, "zh", {"zh_CN"}},
      {"en", {"zh_CN.UTF-8", "zh_CN", "zh", "C"}, "en", {"en_US"}},
      {"system", {"zh_TW.UTF-8", "zh_TW", "zh", "C"}, "zh", {"zh_TW", "zh"}},
      {"system", {"en_GB.UTF-8", "en_GB", "en", "C"}, "en", {"en_GB", "en"}},
      // the first English or Chinese one, past the others
      {"system", {"de_DE.UTF-8", "de_DE", "de", "zh_CN", "zh", "C"}, "zh", {"de_DE", "de", "zh_CN", "zh"}},
      // none of the two, or no language at all
      {"system", {"fr_FR", "fr", "C"}, "en", {"fr_FR", "fr"}},
      {"system", {"C"}, "en", {"en_US"}},
      {"", {"zh_CN", "C"}, "zh", {"zh_CN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.choice) + " over " + c.desktop.front());
    EXPECT_EQ(interfaceLanguage(c.choice, c.desktop), c.language);
    EXPECT_EQ(webLanguages(c.choice, c.desktop), c.web);
  }
}

}  // namespace
}  // namespace mb::services
