/*
 * Flattens the updater's typed status into one JSON object, which gains further keys when the
 * status carries details.
 */
#include "app/bridge/updater_contract.h"

namespace mb::bridge {

Json updateStatusJson(const updater::UpdateStatus& status) {
  Json out = Json::object();
  out["state"] = updater::stateName(status.state);
  out["message"] = status.message;
  out["percent"] = status.percent ? Json(*status.percent) : Json(nullptr);
  if (status.details) {
    out["status"] = updater::stateName(status.state);
    out["currentVersion"] = status.details->currentVersion;
    out["channel"] = status.details->channel;
    // An absent version is still written, as null, so the set of keys depends on details alone.
    out["version"] = status.details->version ? Json(*status.details->version) : Json(nullptr);
  }
  return out;
}

}  // namespace mb::bridge
