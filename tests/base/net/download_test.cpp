// The resumable download against the HTTPS fault peer: what the server does
// against the outcome and whether resume data is kept, the side file it
// reads back, the weak-tag rule, progress, cancel and resume, the file
// check, and the system's trust store.
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <random>

#include "base/core/json_util.h"
#include "base/core/sha256.h"
#include "base/net/download_rules.h"
#include "base/net/resumable_download.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/fault_peer.h"
#include "tests/support/run_until.h"
#include "tests/support/temp_dir.h"

namespace mb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::errorOf;
using test::readFile;

// The cuts in the tests are offsets below this size; 60000 bytes, for instance, are 40 % of it.
constexpr std::int64_t kSize = 150000;
constexpr const char* kPath = "/p.zip";
// This sentence and the next come from the download itself, while those in sentences() are handed
// in by the caller, so a test can tell the two kinds of failure apart.
constexpr const char* kPartialCut = "The connection to the server failed.";
constexpr const char* kSecureFailure = "An SSL error has occurred and a secure connection to the server cannot be made.";

DownloadSentences sentences() {
  DownloadSentences s;
  s.sizeMismatch = "The size is wrong.";
  s.failed = "The server refused.";
  s.endedEarly = "The body ended early.";
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the certificates are not made again for each test. Certificates
  // and served files are written before the peer starts, because it is given their paths.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    // The peer's leaf comes from pki; rogue is a second set, whose CA serves the case of an
    // untrusted certificate.
    for (const char* pki : {"pki", "rogue"}) {
      fs::create_directories(*dir_ / pki);
      if (test::runProcess({"/bin/sh", MB_SOURCE_DIR "/tests/base/net/make_test_ca.sh", (*dir_ / pki).string()})
              .status != 0) {
        // A failed script shows up only in its status, so without this throw the tests would go on
        // with missing certificates.
        throw std::runtime_error("Could not make the test certificates.");
      }
    }
    fs::create_directories(*dir_ / "www");
    content_ = new std::string(kSize, '\0');
    // A fixed seed gives the same bytes in each run, and varied bytes make a piece appended at the
    // wrong offset show up when the files are compared.
    std::mt19937 random(7);
    for (char& c : *content_) c = static_cast<char>(random());
    test::writeFile(*dir_ / "www" / "p.zip", *content_);
    test::writeFile(*dir_ / "www" / "small.bin", std::string(1000, 's'));
    test::writeFile(*dir_ / "www" / "empty.bin", "");
    peer_ = new test::FaultPeer(dir_->path(), *dir_ / "pki" / "leaf.pem", *dir_ / "pki" / "leaf.key", "127.0.0.1", 0,
                                *dir_ / "www");
  }
  static void TearDownTestSuite() {
    // The peer goes first, since it was started with files that lie inside dir_.
    delete peer_;
    delete content_;
    delete dir_;
  }
  // Faults are state of the shared peer, so one test's faults must not reach the next. Within a
  // test they stay until they are set again.
  void SetUp() override { peer_->setFaults("{}"); }

  static DownloadOptions options() {
    DownloadOptions o;
    o.caFile = (*dir_ / "pki" / "ca.pem").string();
    return o;
  }
  // The control file with one fault for kPath.
  static void fault(const Json& entry) { peer_->setFaults(Json{{kPath, entry}}.dump()); }

  // Fetches `url` into the destination; "" on success, else the error.
  std::string fetch(const std::string& url, std::int64_t expected = kSize, DownloadOptions o = options(),
                    std::function<void(ResumableDownload&, double)> onProgress = nullptr) {
    // percents_ then describes this fetch alone, even when a test fetches several times.
    percents_.clear();
    // The progress lambda has to exist before the download it reports on, so it reaches the object
    // through this pointer, which is set before fetch starts.
    ResumableDownload* self = nullptr;
    ResumableDownload download(expected, destination(), [&](double p) {
      percents_.push_back(p);
      if (onProgress) onProgress(*self, p);
    }, sentences(), o);
    self = &download;
    // runUntil drives the task with a limit of 60 s, and errorOf turns what it throws into the
    // text that the tests compare.
    return errorOf([&] { (void)test::runUntil(download.fetch(url), 60s); });
  }
  // The requests of `call`, as the peer logged them.
  std::string requestsOf(const std::function<void()>& call) const {
    // The log keeps growing while the peer is shared, so its length before the call marks where
    // the call's own requests begin.
    const std::size_t before = peer_->log().size();
    call();
    return peer_->log().substr(before);
  }
  fs::path destination() const { return work_ / "staging" / "p.zip"; }
  // The name depends on the address as well as on the destination, so a test has to pass the same
  // URL string that it fetched.
  fs::path side(const std::string& url) const { return ResumableDownload::resumeFile(destination(), url); }
  fs::path partial(const std::string& url) const { return side(url).string() + ".partial"; }
  // Sorted because directory_iterator promises no order; a missing folder gives an empty list.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    if (fs::exists(work_ / "staging")) {
      for (const auto& item : fs::directory_iterator(work_ / "staging")) names.push_back(item.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Cancels from the main loop once the download passes `percent`.
  static std::function<void(ResumableDownload&, double)> cancelAt(double percent) {
    // done is state of the lambda itself, hence mutable: progress can go on after the threshold,
    // and without it each further report would queue another cancel.
    return [percent, done = false](ResumableDownload& d, double p) mutable {
      if (p < percent || done) return;
      done = true;
      // The cancel runs in a later turn of the main loop, not from inside the download's own
      // progress call. The source holds a raw pointer, so the download must still exist when it
      // runs; G_SOURCE_REMOVE makes it run once.
      g_idle_add(
          [](gpointer data) {
            static_cast<ResumableDownload*>(data)->cancel();
            return gboolean(G_SOURCE_REMOVE);
          },
          &d);
    };
  }

  static test::TempDir* dir_;
  static std::string* content_;
  static test::FaultPeer* peer_;
  // gtest builds a new fixture object for each test, so this folder starts afresh, unlike the
  // static members above.
  test::TempDir work_;
  std::vector<double> percents_;
};
test::TempDir* DownloadTest::dir_ = nullptr;
std::string* DownloadTest::content_ = nullptr;
test::FaultPeer* DownloadTest::peer_ = nullptr;

TEST_F(DownloadTest, FetchesTheExactFileAndReportsEachPiece) {
  // The folder is made beforehand with the mode the umask allows and the destination is already
  // taken, so the fetch has to replace an old file and end with a private folder.
  fs::create_directories(work_ / "staging");
  test::writeFile(destination(), "an older package");
  ASSERT_EQ(fetch(peer_->url(std::string(kPath) + "?via=direct")), "");
  EXPECT_EQ(readFile(destination()), *content_);
  EXPECT_EQ(folder(), std::vector<std::string>{"p.zip"});
  EXPECT_EQ(test::mode(work_ / "staging"), 0700u);
  ASSERT_FALSE(percents_.empty());
  // is_sorted accepts equal neighbours, so a repeated percentage passes but a step back does not.
  EXPECT_TRUE(std::is_sorted(percents_.begin(), percents_.end()));
  EXPECT_EQ(percents_.back(), 100.0);

  // A quarter of a 1000-byte file gives exactly 25.
  ASSERT_EQ(fetch(peer_->url("/drip/small.bin?sizes=250"), 1000), "");
  EXPECT_EQ(percents_.front(), 25.0);
  EXPECT_EQ(percents_.back(), 100.0);

  // An empty file meets an expectation of nothing; any byte breaks it.
  EXPECT_EQ(fetch(peer_->url("/empty.bin"), 0), "");
  EXPECT_EQ(fetch(peer_->url("/small.bin"), 0), "The size is wrong.");
}

// A fresh fetch: what the server does, what the fetch ends with, and
// whether resume data stays for the next fetch of the address.
TEST_F(DownloadTest, AFreshFetchKeepsResumeDataOnlyForBytesWithAStrongValidator) {
  DownloadOptions impatient = options();
  // The stalled body has to hit this limit long before the 60 s that the helper allows for a
  // fetch.
  impatient.freshIdle = 1s;
  DownloadOptions rogue = options();
  rogue.caFile = (*dir_ / "rogue" / "ca.pem").string();
  struct Case {
    std::string name;
    Json fault;  // of kPath, or null for none
    std::string url;
    std::int64_t expected;
    DownloadOptions options;
    std::string error;
    // Holds for the side file and the partial file alike, as one is of no use without the other.
    bool sideKept;
  };
  const std::string url = peer_->url(kPath);
  // Resume data stays when the transfer broke off after some bytes and there is a strong tag or a
  // date to check them by; W/"v1" alone does not do. A wrong size or a refused status leaves
  // nothing. With an extra of -50000 the body stops at 100000 bytes without a declared length, so
  // it counts as ended early and can be resumed.
  const std::vector<Case> cases = {
      {"the whole file", nullptr, url, kSize, options(), "", false},
      {"a length one too long", {{"fault", "long"}}, url, kSize, options(), "The size is wrong.", false},
      {"no length and too many bytes", {{"fault", "unsized"}, {"extra", 10}}, url, kSize, options(),
       "The size is wrong.", false},
      {"no length and too few bytes", {{"fault", "unsized"}, {"extra", -50000}}, url, kSize, options(),
       "The body ended early.", true},
      {"a smaller expectation", nullptr, url, kSize - 1, options(), "The size is wrong.", false},
      {"not found", {{"fault", "status"}, {"code", 404}}, url, kSize, options(), "The server refused.", false},
      {"a server error", {{"fault", "status"}, {"code", 503}}, url, kSize, options(), "The server refused.", false},
      {"a redirect to http", {{"fault", "redirect"}, {"to", "http://127.0.0.1:9/p.zip"}}, url, kSize, options(),
       "The server refused.", false},
      {"a redirect to https", {{"fault", "redirect"}, {"to", peer_->url("/good/p.zip?via=redirect", "localhost")}}, url,
       kSize, options(), "", false},
      {"cut off with a strong tag", {{"fault", "cut"}, {"after", 60000}}, url, kSize, options(), kPartialCut, true},
      {"cut off with only a date", {{"fault", "cut"}, {"after", 60000}, {"etag", "none"}}, url, kSize, options(),
       kPartialCut, true},
      {"cut off with only a weak tag", {{"fault", "cut"}, {"after", 60000}, {"etag", "W/\"v1\""}, {"modified", "none"}},
       url, kSize, options(), kPartialCut, false},
      {"cut off without a validator", {{"fault", "cut"}, {"after", 60000}, {"etag", "none"}, {"modified", "none"}},
       url, kSize, options(), kPartialCut, false},
      {"a stall", {{"fault", "stall"}, {"after", 30000}}, url, kSize, impatient, "The request timed out.", true},
      {"an untrusted certificate", nullptr, url, kSize, rogue, kSecureFailure,
       false},
      {"nobody listening", nullptr, "https://127.0.0.1:9/p.zip", kSize, options(), "Could not connect to the server.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the row before could turn this into a resumed fetch.
    fs::remove_all(work_ / "staging");
    peer_->setFaults(c.fault.is_null() ? "{}" : Json{{kPath, c.fault}}.dump());
    EXPECT_EQ(fetch(c.url, c.expected, c.options), c.error);
    // The destination appears on success alone; a failed fetch must not leave a partial body under
    // the final name.
    EXPECT_EQ(fs::exists(destination()), c.error.empty());
    EXPECT_EQ(fs::exists(side(c.url)), c.sideKept);
    EXPECT_EQ(fs::exists(partial(c.url)), c.sideKept);
    if (c.error.empty()) {
      EXPECT_EQ(readFile(destination()), *content_);
    }
  }
}

// A fetch that resumes after a cut at 60000 bytes: what the server does with
// the range, the request it saw, the outcome, and the resume data after.
TEST_F(DownloadTest, AResumedFetchContinuesStartsOverOrGivesUp) {
  const std::string url = peer_->url(kPath);
  struct Case {
    std::string name;
    Json first;            // the fault of the fetch that is cut off
    Json second;           // the fault of the resumed fetch
    std::string error;     // of the resumed fetch
    // A fragment looked for in the peer's log, not all of it. A row that starts over can make two
    // requests within one fetch; range=- if-range=- 200 is then the one sent without a range.
    std::string requests;  // what the peer saw of it, in order
    bool sideKept;
  };
  const Json cut = {{"fault", "cut"}, {"after", 60000}};
  // After the cut at 60000 the resumed request asks for bytes=60000-, and the quote after
  // if-range= shows a strong tag. A range that does not fit, or a 416, leads to a plain request in
  // the same fetch, so the caller sees no error. In the last row " GMT 206" is the end of a date
  // sent as If-Range, followed by the status that grants the range.
  const std::vector<Case> cases = {
      {"continued", cut, {{"fault", "good"}}, "", "range=bytes=60000- if-range=\"", false},
      {"the server ignores Range", cut, {{"fault", "norange"}}, "", "range=bytes=60000- if-range=\"", false},
      {"the file changed", cut, {{"fault", "good"}, {"etag", "\"changed\""}}, "",
       "range=bytes=60000- if-range=\"", false},
      {"a range that starts elsewhere", cut, {{"fault", "stale"}}, "", "range=- if-range=- 200", false},
      {"range not satisfiable", cut, {{"fault", "rangestatus"}, {"code", 416}}, "", "range=- if-range=- 200", false},
      {"the resumed answer is too long", cut, {{"fault", "long"}}, "The size is wrong.", "range=bytes=60000-", false},
      {"the resumed answer is not found", cut, {{"fault", "status"}, {"code", 404}}, "The server refused.", " 404",
       false},
      {"broken off again", cut, {{"fault", "cut"}, {"after", 1000}}, kPartialCut, "range=bytes=60000-", true},
      // A weak tag may never guard a range: the date does.
      {"a weak tag and a date", {{"fault", "cut"}, {"after", 60000}, {"etag", "W/\"v1\""}},
       {{"fault", "good"}, {"etag", "W/\"v1\""}}, "", " GMT 206", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_ / "staging");
    fault(c.first);
    EXPECT_EQ(fetch(url), kPartialCut);
    // Without resume data the second fetch would be a fresh one and the row would prove nothing,
    // hence the ASSERT.
    ASSERT_TRUE(fs::exists(side(url)));
    fault(c.second);
    std::string seen = requestsOf([&] { EXPECT_EQ(fetch(url), c.error); });
    EXPECT_NE(seen.find(c.requests), std::string::npos) << seen;
    // If-Range calls for a strong comparison: a weak tag may stay the same while bytes change, and
    // the parts joined would then belong to two versions.
    EXPECT_EQ(seen.find("if-range=W/"), std::string::npos) << seen;
    EXPECT_EQ(fs::exists(side(url)), c.sideKept);
    EXPECT_EQ(fs::exists(partial(url)), c.sideKept);
    if (c.error.empty()) {
      EXPECT_EQ(readFile(destination()), *content_);
      EXPECT_EQ(folder(), std::vector<std::string>{"p.zip"});
    } else {
      EXPECT_FALSE(fs::exists(destination()));
      // Whatever was left, the next fetch of the address succeeds.
      peer_->setFaults("{}");
      // Where the row kept its data, this fetch finds it; in the other failing rows it starts with
      // none.
      EXPECT_EQ(fetch(url), "");
      EXPECT_EQ(readFile(destination()), *content_);
    }
  }
}

// The side file as the disk holds it: what a fetch makes of it.
TEST_F(DownloadTest, ReadsBackOnlyASideFileThatDescribesThePartialFile) {
  const std::string url = peer_->url(kPath);
  // A cut-off fetch writes the side file.
  fault({{"fault", "cut"}, {"after", 60000}});
  // The record of a real cut-off fetch supplies the tag and date for the hand-made records below.
  ASSERT_EQ(fetch(url), kPartialCut);
  const std::optional<ResumeRecord> written = parseResumeRecord(readFile(side(url)));
  ASSERT_TRUE(written);
  EXPECT_EQ(test::mode(side(url)), 0600u);
  // The prefix has 13 characters, so the whole name has 37.
  EXPECT_EQ(side(url).filename().string().size(), std::string("p.zip.resume-").size() + 24);
  EXPECT_EQ(written->url, url);
  EXPECT_EQ(written->offset, 60000);
  // The record names the partial file without its folder.
  EXPECT_EQ(written->partial, partial(url).filename().string());
  EXPECT_FALSE(written->etag.empty());
  EXPECT_FALSE(written->lastModified.empty());
  // Another address of the same destination has a side file of its own.
  EXPECT_NE(side(url), side(peer_->url(kPath, "localhost")));

  // These are the true first 60000 bytes, so a fetch that continues and one that starts over end
  // with the same content; only the log tells them apart.
  const std::string kept = content_->substr(0, 60000);
  // An empty tag or date leaves its key out of the record, and an empty forUrl stands for the
  // address under test.
  auto record = [&](std::int64_t offset, std::string tag, std::string date, std::string forUrl = "") {
    Json data = {{"url", forUrl.empty() ? url : forUrl}, {"offset", offset},
                 {"partial", partial(url).filename().string()}};
    if (!tag.empty()) data["etag"] = tag;
    if (!date.empty()) data["lastModified"] = date;
    return data.dump();
  };
  struct Case {
    std::string name;
    std::string sideFile;
    std::string requests;  // what the peer saw of the fetch
  };
  // Resuming takes a record for the same address, a strong tag or a date, and an offset that the
  // partial file can back: 70000 is more than the 60000 bytes kept, and so is kSize. A record that
  // fails on one of these points is not an error; the fetch asks for the whole file and succeeds.
  const std::vector<Case> cases = {
      {"as this download writes it", formatResumeRecord(*written), "range=bytes=60000- if-range=" + written->etag},
      {"with one validator, as earlier updates wrote it", record(60000, written->etag, ""),
       "range=bytes=60000- if-range=" + written->etag},
      {"with only a date", record(60000, "", written->lastModified),
       "range=bytes=60000- if-range=" + written->lastModified},
      {"with only a weak tag", record(60000, "W/" + written->etag, ""), "range=- if-range=- 200"},
      {"more bytes recorded than kept", record(70000, written->etag, ""), "range=- if-range=- 200"},
      {"the whole file recorded", record(kSize, written->etag, ""), "range=- if-range=- 200"},
      {"another address", record(60000, written->etag, "", url + "?other"), "range=- if-range=- 200"},
      {"not a record", "{\"url\":1}", "range=- if-range=- 200"},
      {"not JSON", "garbage", "range=- if-range=- 200"},
  };
  peer_->setFaults("{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_ / "staging");
    fs::create_directories(work_ / "staging");
    // Both files are planted for each row, since a successful fetch leaves nothing but p.zip in
    // the folder.
    test::writeFile(partial(url), kept);
    test::writeFile(side(url), c.sideFile);
    const std::string seen = requestsOf([&] { EXPECT_EQ(fetch(url), ""); });
    EXPECT_NE(seen.find(c.requests), std::string::npos) << seen;
    EXPECT_EQ(readFile(destination()), *content_);
    EXPECT_EQ(folder(), std::vector<std::string>{"p.zip"});
  }
}

TEST_F(DownloadTest, ACancelKeepsTheBytesForTheNextFetchOfTheAddress) {
  // The body comes in pieces of 10000 bytes with a delay, which gives the main loop time to run
  // the cancel in the middle.
  const std::string url = peer_->url("/drip/p.zip?sizes=10000,10000,10000,10000,10000,10000,10000,10000&delay=0.1");
  EXPECT_EQ(fetch(url, kSize, options(), cancelAt(30)), "The operation was cancelled.");
  const std::optional<ResumeRecord> record = parseResumeRecord(readFile(side(url)));
  ASSERT_TRUE(record);
  // The cancel is asked for at 30 %, that is 45000 of 150000 bytes; the bound sits a little lower
  // and leaves the exact stop open.
  EXPECT_GE(record->offset, 40000);
  // Offset and file length must agree, or the next range would leave a gap or repeat bytes.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(partial(url))), record->offset);

  // Another address of the same destination starts afresh, and once the
  // destination is complete no resume data of it is left.
  const std::string seen = requestsOf([&] { EXPECT_EQ(fetch(peer_->url(kPath)), ""); });
  EXPECT_NE(seen.find("GET /p.zip range=- if-range=- 200"), std::string::npos) << seen;
  EXPECT_EQ(folder(), std::vector<std::string>{"p.zip"});

  // The same address continues where it stopped.
  fs::remove_all(work_ / "staging");
  // The fetch of the other address removed the resume data, so it has to be made anew before this
  // address can continue.
  EXPECT_EQ(fetch(url, kSize, options(), cancelAt(30)), "The operation was cancelled.");
  const std::optional<ResumeRecord> again = parseResumeRecord(readFile(side(url)));
  ASSERT_TRUE(again);
  const std::string resumed = requestsOf([&] { EXPECT_EQ(fetch(url), ""); });
  // The request has to carry the recorded offset and tag, and the 206 shows that the peer granted
  // the range.
  EXPECT_NE(resumed.find("range=bytes=" + std::to_string(again->offset) + "- if-range=" + again->etag + " 206"),
            std::string::npos)
      << resumed;
  EXPECT_EQ(readFile(destination()), *content_);
  // percents_ holds the resumed fetch alone, and its first report includes the kept bytes: with
  // 50000 kept it is at least 33.3, where a fetch from the start would begin lower.
  EXPECT_GE(percents_.front(), again->offset * 100.0 / kSize);
}

TEST(FileCheck, ComparesTheSizeBeforeTheDigest) {
  test::TempDir dir;
  test::writeFile(dir / "f", "abc");
  test::writeFile(dir / "empty", "");
  // The link leads to a file of the right size and digest, so its refusal below is due to the link
  // itself.
  fs::create_symlink(dir / "f", dir / "link");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = abc;
  // toupper is undefined for most negative values, which a plain char can hold, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const FileCheckSentences said{"Another size.", "Another digest."};
  struct Case {
    std::string name;
    fs::path file;
    std::uint64_t size;
    std::string sha256;
    std::string error;
  };
  // The rows with a wrong size carry the right digest and those with a wrong digest the right
  // size, so each sentence has one cause. Digests are compared as lower-case hex. A missing file
  // gives the system's error text and neither of the two sentences.
  const std::vector<Case> cases = {
      {"exact", dir / "f", 3, abc, ""},
      {"one byte short", dir / "f", 4, abc, "Another size."},
      {"one byte long", dir / "f", 2, abc, "Another size."},
      {"another digest", dir / "f", 3, std::string(64, '0'), "Another digest."},
      {"the digest in upper case", dir / "f", 3, upper, "Another digest."},
      {"empty file, empty digest", dir / "empty", 0, sha256Hex(""), ""},
      {"a link", dir / "link", 3, abc, "Another size."},
      {"missing", dir / "none", 3, abc, "No such file or directory."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { checkFileDigest(c.file, c.size, c.sha256, said); }), c.error) << c.name;
  }
}

// Without a CA file of its own the download trusts the system's bundle: here
// the test CA bind-mounted over it in a mount namespace of this process, so
// the machine's own bundle is not touched. Last: the namespace stays.
TEST_F(DownloadTest, TrustsTheSystemsCertificateBundleByDefault) {
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  // A new mount namespace takes CAP_SYS_ADMIN. The ASSERT ends the test on failure, before a mount
  // could reach the machine's own bundle.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "run the tests as root";
  // Where / is a shared mount, mounts made in the new namespace would still spread back; making
  // the whole tree private stops that.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  DownloadOptions system = options();
  system.caFile = "";
  // The failure comes first to show that the bundle as installed does not trust the test CA;
  // otherwise the success after the mount would prove nothing.
  EXPECT_EQ(fetch(peer_->url(kPath), kSize, system), kSecureFailure);
  // A bind mount needs an existing target, so the machine must have a bundle at this path.
  ASSERT_EQ(::mount((*dir_ / "pki" / "ca.pem").c_str(), bundle, nullptr, MS_BIND, nullptr), 0);
  EXPECT_EQ(fetch(peer_->url(kPath), kSize, system), "");
  EXPECT_EQ(readFile(destination()), *content_);
  ::umount(bundle);
}

}  // namespace
}  // namespace mb
