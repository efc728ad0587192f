/*
 * Joins the store reader and the migration behind the LegacyImporter interface, keeping no state
 * between calls.
 */
#include "legacy/importer.h"

#include "legacy/migration.h"
#include "legacy/store_reader.h"

namespace mb::legacy {
namespace {

class Importer : public LegacyImporter {
 public:
  LegacySnapshot read(const std::filesystem::path& directory) override { return readStore(directory); }
  LegacyImport transform(const std::map<std::string, std::string>& values) override {
    // The qualifier matters: plain `transform` would find this method and recurse.
    return legacy::transform(values);
  }
};

}  // namespace

std::unique_ptr<LegacyImporter> makeImporter() { return std::make_unique<Importer>(); }

}  // namespace mb::legacy
