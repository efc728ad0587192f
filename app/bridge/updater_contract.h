// The update status as the page receives it (the "update" event, the
// answers of updates.check and updates.install, and app.state's "update").
#pragma once

#include "base/core/json_util.h"
#include "updater/updater.h"

namespace mb::bridge {

// At start exactly {state, message, percent}; from the first change on
// exactly {state, status (the same word), message, currentVersion, channel,
// percent, version}. A missing percent or version is null.
Json updateStatusJson(const updater::UpdateStatus& status);

}  // namespace mb::bridge
