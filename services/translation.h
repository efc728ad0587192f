// Translator: a text through the web translation endpoint, or piece by
// piece through the MyMemory API when that fails for any reason other than
// cancellation.
#pragma once

#include <memory>
#include <string>

#include "base/async/cancel.h"
#include "base/async/task.h"
#include "services/service_hosts.h"
#include "services/translation_rules.h"

namespace mb::services {

class UserHttp;

// What the app calls for the page's translator.
class TextTranslator {
 public:
  virtual ~TextTranslator() = default;
  virtual Task<Translation> translate(TranslationRequest request, std::shared_ptr<CancelToken> cancel = nullptr) = 0;
};

class Translator final : public TextTranslator {
 public:
  Translator(UserHttp& http, const ServiceHosts& hosts);
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Checks the request, then asks the providers. Every provider failure
  // becomes kProvidersUnavailable; a cancellation through `cancel` stays a
  // CancelledError.
  Task<Translation> translate(TranslationRequest request, std::shared_ptr<CancelToken> cancel = nullptr) override;

 private:
  Task<Translation> primary(TranslationRequest request, std::shared_ptr<CancelToken> cancel);
  Task<Translation> fallback(TranslationRequest request, std::shared_ptr<CancelToken> cancel);

  UserHttp& http_;
  std::string translateHost_;
  std::string myMemoryHost_;
};

}  // namespace mb::services
