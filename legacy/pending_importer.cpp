// Stand-in until the localStorage reader lands: every read is refused, so
// the store records a pending import and tries again at the next start.
#include "legacy/importer.h"

#include "base/core/app_error.h"

namespace mb::legacy {
namespace {

class PendingImporter : public LegacyImporter {
 public:
  LegacySnapshot read(const std::filesystem::path&) override {
    throw AppError(
        "Legacy data could not be read safely (not supported yet). The original files were left "
        "untouched.");
  }
  LegacyImport transform(const std::map<std::string, std::string>&) override { return {}; }
};

}  // namespace

std::unique_ptr<LegacyImporter> makeImporter() { return std::make_unique<PendingImporter>(); }

}  // namespace mb::legacy
