// A first start of the state store over a real old database: the import's
// keys and record land in native-state.json, or the store records why not
// and leaves the old files as they were.
#include <gtest/gtest.h>

#include "base/state/local_state.h"
#include "legacy/importer.h"
#include "tests/legacy/folder_state.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tools/leveldb_fixture/leveldb_fixture.h"

namespace mb::legacy {
namespace {

namespace fs = std::filesystem;
using fixture::latin1;
using fixture::utf16;

// The defaults a first start of the app gives the store.
const Json kDefaults = Json::parse(R"({"accent":"default","appearance":"system","channel":"stable",
      "reminders":true,"snapshot":{"assignments":[],"attendance":[],"courses":[],"schedule":[]},"todos":[]})");

// Each test lays out an old database under a temporary state folder, starts a LocalState over it
// and checks the resulting value, the state file and the old folder. A good import is stored at
// once and is not repeated on the next start. A failed one gives a pending record in memory,
// writes no state file and keeps the defaults. This prefix opens the message of each pending
// record, and the specific reason follows it.
constexpr const char* kPending = "Old data was left untouched because its format could not be safely migrated. ";

class LegacyFirstStart : public ::testing::Test {
 protected:
  fs::path state() const { return dir.path() / "Marrowby"; }
  fs::path leveldb() const { return state() / "Local Storage" / "leveldb"; }
  fs::path stateFile() const { return state() / "native-state.json"; }
  // Builds a new store over the same folder on each call, so two calls in one test stand for two
  // launches of the app. What carries over between them is what lies on disk.
  std::unique_ptr<LocalState> start() {
    return std::make_unique<LocalState>(state(), true, *importer, kDefaults);
  }

  mb::test::TempDir dir;
  // Owned by the fixture so that it outlives the stores, which are handed a reference to it.
  std::unique_ptr<LegacyImporter> importer = makeImporter();
};

TEST_F(LegacyFirstStart, ImportsTheOldDatabaseOnceAndLeavesItAsItWas) {
  fs::create_directories(leveldb().parent_path());
  fixture::writeChromiumStore(leveldb(), {
      {"marrowby:settings", latin1(R"({"theme":"dark","color":"blue","classRemindersEnabled":false})")},
      {"marrowby:todos", latin1(R"([{"title":"Read","icon":"star","completed":true}])")},
      {"marrowby:schedule", latin1(R"({"courses":[{"id":7,"name":"Math/Algebra"}],"syncedAt":"2024-05-01T08:00:00Z"})")},
      {"marrowby:vpn-node", utf16(u"\"\u2713 node-\u4e2d\"")},
  });
  {
    // A torn last write: its warning comes before the transform's note.
    fixture::Database d(leveldb());
    // The inner scope closes the database before its log is cut below.
    d.put(fixture::dataKey(latin1("marrowby:vpn-source")), latin1("lost"));
  }
  // The log is found by its extension because its number is not fixed here. Its name is needed
  // again for the expected note.
  fs::path log;
  for (const auto& e : fs::directory_iterator(leveldb())) {
    if (e.path().extension() == ".log") log = e.path();
  }
  // With two bytes gone, the last record is shorter than its header says. The reader treats that
  // as a torn write and drops it, which is why vpnSource is absent below while the earlier keys
  // survive.
  fs::resize_file(log, fs::file_size(log) - 2);
  // Taken after the cut, so that any difference found later, modification times included, comes
  // from the store and not from the test's own edits.
  const auto before = test::folderState(leveldb());

  // The store is a temporary that ends with this statement, so the value is kept in a Json of its
  // own.
  const Json value = start()->value();
  EXPECT_EQ(test::folderState(leveldb()), before);
  EXPECT_EQ(value["appearance"], "dark");
  EXPECT_EQ(value["accent"], "blue");
  EXPECT_EQ(value["reminders"], false);
  EXPECT_EQ(value["vpnNode"], "\u2713 node-\u4e2d");
  EXPECT_FALSE(value.contains("vpnSource"));
  // The old to-do has no id and names its icon in words. The import adds an id and a done flag
  // equal to completed, turns star into the emoji and keeps the old word in legacyIcon.
  EXPECT_EQ(value["todos"], Json::parse(R"([{"id":"legacy-todo-0","title":"Read","icon":"⭐","legacyIcon":"star",
                                            "completed":true,"done":true}])"));
  EXPECT_EQ(value["snapshot"]["courses"], Json::parse(R"([{"id":"7","name":"Math/Algebra"}])"));
  EXPECT_EQ(value["school"], Json::object());
  EXPECT_EQ(value["migration"],
            Json({{"status", "complete"},
                  {"notes",
                   {"An incomplete trailing write in " + log.filename().string() +
                        " was ignored; only complete checksum-valid writes were recovered.",
                    "Cached school data was preserved. Sign in once to reconnect; passwords and cookies were not "
                    "imported."}}}));
  // Written at once, with sorted keys and bare slashes.
  EXPECT_EQ(mb::test::readFile(stateFile()), value.dump());
  EXPECT_NE(mb::test::readFile(stateFile()).find("Math/Algebra"), std::string::npos);

  // The next start finds the state file and imports nothing again.
  {
    fixture::Database d(leveldb());
    d.put(fixture::dataKey(latin1("marrowby:settings")), latin1(R"({"theme":"light"})"));
  }
  // The database now says light, so dark can only have come from the state file.
  EXPECT_EQ(start()->value()["appearance"], "dark");
}

TEST_F(LegacyFirstStart, ImportsADatabaseWrittenByChromium) {
  fs::create_directories(leveldb().parent_path());
  // Copying a folder to a path that does not exist creates it and puts the files directly inside.
  // Only the last folder is created, so its parent has to be there already.
  fs::copy(fs::path(MB_SOURCE_DIR) / "tests/legacy/fixtures/chromium-small", leveldb());
  const auto before = test::folderState(leveldb());
  const Json value = start()->value();
  EXPECT_EQ(test::folderState(leveldb()), before);
  EXPECT_EQ(value["appearance"], "light");
  EXPECT_EQ(value["accent"], "rose");
  EXPECT_EQ(value["vpnNode"], "\u2713 node-\u4e2d");
  EXPECT_EQ(value["snapshot"]["courses"], Json::parse(R"([{"id":"7","name":"Café","grade":"A"}])"));
  EXPECT_EQ(value["snapshot"]["syncedAt"], "2024-05-01T09:00:00.250Z");
  EXPECT_EQ(value["snapshot"]["attendance"][0]["status"], "Late");
  EXPECT_EQ(value["todos"][0]["title"], "Read \u2713");
  EXPECT_EQ(value["todos"][0]["color"], "#315fbc");
  EXPECT_EQ(value["migration"],
            Json({{"status", "complete"},
                  {"notes", {"Cached school data was preserved. Sign in once to reconnect; passwords and cookies "
                             "were not imported."}}}));
  EXPECT_EQ(Json::parse(mb::test::readFile(stateFile())), value);
}

TEST_F(LegacyFirstStart, KeepsADefectiveImportPendingInMemoryOnly) {
  fs::create_directories(leveldb().parent_path());
  // The database itself is sound. The stored text is an object where a list of to-dos is expected,
  // so the refusal comes from the shape of the data.
  fixture::writeChromiumStore(leveldb(), {{"marrowby:todos", latin1("{}")}});
  const auto before = test::folderState(leveldb());
  const Json value = start()->value();
  EXPECT_EQ(value["migration"],
            Json({{"status", "pending"},
                  {"message", std::string(kPending) +
                                  "The saved to-dos has an unexpected format; migration was not applied."}}));
  EXPECT_EQ(value["todos"], Json::array());
  EXPECT_FALSE(fs::exists(stateFile()));
  EXPECT_EQ(test::folderState(leveldb()), before);

  // No state file was written, so the next start tries the import again. It now meets a bad
  // CURRENT, and that reason replaces the one about the to-dos.
  mb::test::writeFile(leveldb() / "CURRENT", "MANIFEST-000001\r\n");
  EXPECT_EQ(start()->value()["migration"]["message"],
            std::string(kPending) +
                "Legacy data could not be read safely (invalid CURRENT). The original files were left untouched.");
}

TEST_F(LegacyFirstStart, AnImportTooLargeToStoreStaysPendingAndLaterSavesWork) {
  fs::create_directories(leveldb().parent_path());
  // About 9 MiB of to-dos: more than the state file may hold.
  std::string todos = "[";
  // An item is 10 bytes of opening, 90 of title and 2 of closing. With commas and brackets, 90,000
  // of them make 9,270,001 bytes.
  for (int i = 0; i < 90000; ++i) todos += (i ? "," : "") + std::string(R"({"title":")") + std::string(90, 'x') + "\"}";
  todos += "]";
  fixture::writeChromiumStore(leveldb(), {{"marrowby:todos", latin1(todos)}});

  // Kept in a variable, unlike in the other tests, because the save further down must go through
  // the same store that refused the import.
  auto store = start();
  EXPECT_EQ(store->value()["migration"],
            Json({{"status", "pending"}, {"message", std::string(kPending) + "The saved data is too large to store."}}));
  EXPECT_EQ(store->value()["todos"], Json::array());  // the merge that can never be saved is not kept
  EXPECT_FALSE(fs::exists(stateFile()));

  // The rest of the run saves as usual.
  store->set("vpnNode", Json("n"));
  // The file is read while the store is still alive, so the save must have reached the disk within
  // set() and not on destruction.
  EXPECT_EQ(Json::parse(mb::test::readFile(stateFile()))["vpnNode"], "n");
}

}  // namespace
}  // namespace mb::legacy
