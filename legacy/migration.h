// The conversion of the earlier build's localStorage texts into entries of
// the state store.
#pragma once

#include <map>
#include <string>

#include "base/state/legacy_importer.h"

namespace mb::legacy {

// Turns the texts of the known names (as readStore found them) into state
// keys ("snapshot", "school", "todos", the settings and the VPN choices)
// and notes for the user. Reads nothing but its argument. A value of an
// unexpected shape throws AppError with one sentence; text that is not
// JSON throws JsonSyntaxError.
LegacyImport transform(const std::map<std::string, std::string>& values);

}  // namespace mb::legacy
