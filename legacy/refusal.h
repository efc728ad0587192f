// The one sentence every refusal of the old-data reader carries.
#pragma once

#include <string>
#include <string_view>

namespace mb::legacy {

// "Legacy data could not be read safely (<reason>). The original files were
// left untouched." The reason is a short lower-case phrase naming the defect.
std::string refusalMessage(std::string_view reason);

// Throws AppError with refusalMessage(reason).
[[noreturn]] void refuse(std::string_view reason);

}  // namespace mb::legacy
