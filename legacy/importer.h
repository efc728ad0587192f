// The importer of the earlier browser-based build's saved data, as the
// state store runs it on a first start.
#pragma once

#include <memory>

#include "base/state/legacy_importer.h"

namespace mb::legacy {

// The importer of this build.
std::unique_ptr<LegacyImporter> makeImporter();

}  // namespace mb::legacy
