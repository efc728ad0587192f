// Until the assistant lands: reported as unsupported, as on a processor
// without the needed instructions.
#include "assistant/assistant_service.h"

#include "base/core/app_error.h"

namespace mb::assistant {

Json UnavailableAssistant::status() const {
  return Json{{"eligible", false}, {"reason", "processor"}, {"phase", "unsupported"},
              {"percent", 0},      {"message", ""},         {"sizeMB", 1117}};
}
bool UnavailableAssistant::wantsLoginItem() const { return false; }
void UnavailableAssistant::begin() {}
void UnavailableAssistant::pause() {}
void UnavailableAssistant::resume() {}
Task<Json> UnavailableAssistant::ask(Json) {
  throw AppError(kUnavailable);
  co_return Json();
}
void UnavailableAssistant::relaunch() { throw AppError(kUnavailable); }
void UnavailableAssistant::stopWorker() {}

}  // namespace mb::assistant
