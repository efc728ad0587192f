// The fair-use ledger and pacer: the rules' own examples, the file form, the
// upload queue, and a differential run against an independent model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "helper/fair_use_ledger.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb::helper {
namespace {

constexpr double kT0 = 1767225600;  // 2026-01-01T00:00:00Z, a whole minute

FairUseLedger throttledLedger(double at) {
  FairUseLedger ledger;
  ledger.record(kDayLimit + 1, at);
  return ledger;
}

TEST(FairUseLedger, CountsLeaveTheDayBeforeTheMonth) {
  FairUseLedger ledger;
  ledger.record(1000, kT0);
  EXPECT_EQ(ledger.total(kDayWindow, kT0), 1000);
  EXPECT_EQ(ledger.total(kDayWindow, kT0 + kDayWindow + 60), 0);
  EXPECT_EQ(ledger.total(kMonthWindow, kT0 + kDayWindow + 60), 1000);
  EXPECT_EQ(ledger.buckets().size(), 1u);
  EXPECT_EQ(ledger.total(kMonthWindow, kT0 + kMonthWindow + 60), 0);
  EXPECT_TRUE(ledger.buckets().empty());
}

TEST(FairUseLedger, WalkingAndRebuildingAgree) {
  // A jump of 180 minutes walks, one of 181 rebuilds; both must give the
  // same totals, including for minutes that leave the day on the way.
  for (int jump : {1, 179, 180, 181, 182, 1440, 43200}) {
    FairUseLedger ledger;
    for (int m = 0; m < 400; m += 7) ledger.record(1000 + m, kT0 - kMonthWindow + 60.0 * m + 5);
    for (int m = 0; m < 300; m += 11) ledger.record(77 + m, kT0 - kDayWindow + 60.0 * m + 5);
    ledger.total(kDayWindow, kT0);  // aligned at kT0
    const double later = kT0 + 60.0 * jump;
    const std::int64_t day = ledger.total(kDayWindow, later);
    const std::int64_t month = ledger.total(kMonthWindow, later);
    const std::int64_t dayByScan = ledger.total(kDayWindow - 1, later);  // any other window scans the buckets
    const std::int64_t monthByScan = ledger.total(kMonthWindow - 1, later);
    EXPECT_EQ(day, dayByScan) << jump;
    EXPECT_EQ(month, monthByScan) << jump;
  }
}

TEST(FairUseLedger, ThrottledOnlyAboveTheLimits) {
  struct Case {
    std::int64_t dayBytes;
    std::int64_t olderBytes;  // 2 days ago: in the month, not the day
    bool throttled;
  } cases[] = {
      {kDayLimit, 0, false},
      {kDayLimit + 1, 0, true},
      {0, kMonthLimit, false},
      {1, kMonthLimit, true},
  };
  for (const Case& c : cases) {
    FairUseLedger ledger;
    ledger.record(c.olderBytes, kT0 - 2 * kDayWindow);
    ledger.record(c.dayBytes, kT0);
    EXPECT_EQ(ledger.throttled(kT0 + 1), c.throttled) << c.dayBytes << " " << c.olderBytes;
  }
}

TEST(FairUseLedger, PacesBothRequestsOfOneInstantFromOneBucket) {
  FairUseLedger ledger = throttledLedger(kT0);
  EXPECT_EQ(ledger.pace(400000, kT0 + 1, false), 400000);
  EXPECT_EQ(ledger.pace(400000, kT0 + 1, false), 225000);
  EXPECT_EQ(ledger.pace(400000, kT0 + 1, false), 0);
  EXPECT_EQ(ledger.pace(400000, kT0 + 1.125, false), 78125);
}

TEST(FairUseLedger, AtomicRequestsWaitForWholeDatagrams) {
  FairUseLedger ledger = throttledLedger(kT0);
  // Oversized: only from a full bucket, which it empties (never below zero).
  EXPECT_EQ(ledger.pace(700000, kT0 + 1, true), 700000);
  EXPECT_EQ(ledger.tokens(), 0);
  EXPECT_EQ(ledger.pace(700000, kT0 + 1.5, true), 0);
  EXPECT_EQ(ledger.pace(500000, kT0 + 1.5, true), 0);          // 312,500 tokens
  EXPECT_EQ(ledger.pace(500000, kT0 + 1.75, true), 0);       // 468,750 tokens
  EXPECT_EQ(ledger.pace(500000, kT0 + 1.875, true), 500000);  // 546,875 tokens
  EXPECT_EQ(ledger.tokens(), 46875);
}

TEST(FairUseLedger, UnthrottledGrantsEverythingAndRefills) {
  FairUseLedger ledger;
  ledger.record(1000, kT0);
  EXPECT_EQ(ledger.pace(5000000, kT0, false), 5000000);
  EXPECT_EQ(ledger.pace(5000000, kT0, true), 5000000);
  EXPECT_EQ(ledger.tokens(), kBucketCapacity);
}

TEST(FairUseLedger, TimesThatAreNotFiniteChangeNothing) {
  FairUseLedger ledger;
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300}) {
    ledger.record(1000, bad);
    EXPECT_EQ(ledger.pace(1000, bad, false), 0);
    EXPECT_EQ(ledger.total(kDayWindow, bad), 0);
  }
  EXPECT_TRUE(ledger.buckets().empty());
}

TEST(FairUseLedger, CountsSaturate) {
  FairUseLedger ledger;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  ledger.record(max - 10, kT0);
  ledger.record(100, kT0);
  ledger.record(100, kT0 + 60);
  EXPECT_EQ(ledger.buckets().at(static_cast<std::int64_t>(kT0 / 60)), max);
  EXPECT_EQ(ledger.total(kDayWindow, kT0 + 61), max);
  EXPECT_EQ(ledger.total(kDayWindow + 1, kT0 + 61), max);
}

TEST(FairUseLedgerFile, RoundTripsAndRefusesBadFiles) {
  FairUseLedger ledger;
  ledger.record(1048576, kT0);
  ledger.record(524288, kT0 + 60);
  const std::string bytes = ledger.encoded();
  EXPECT_EQ(bytes, "{\"buckets\":[[29453760,1048576],[29453761,524288]],\"version\":1}");
  FairUseLedger loaded = FairUseLedger::load(bytes);
  EXPECT_EQ(loaded.buckets(), ledger.buckets());
  EXPECT_EQ(loaded.total(kDayWindow, kT0 + 61), 1572864);

  std::string many = "{\"version\":1,\"buckets\":[";
  for (int i = 0; i < 50000; ++i) many += (i ? ",[" : "[") + std::to_string(i) + ",1]";
  const std::string tooMany = many + ",[50000,1]]}";
  many += "]}";

  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"{\"version\":1,\"buckets\":[[5,1],[5,2]],\"extra\":true}", ""},
      {"{\"buckets\":[],\"version\":1.0}", ""},
      {many, ""},
      {tooMany, "The fair-use ledger is too large."},
      {"{\"buckets\":[]}", "The fair-use ledger could not be read."},
      {"{\"version\":2,\"buckets\":[]}", "The fair-use ledger could not be read."},
      {"{\"version\":\"1\",\"buckets\":[]}", "The fair-use ledger could not be read."},
      {"{\"version\":1,\"buckets\":{}}", "The fair-use ledger could not be read."},
      {"{\"version\":1,\"buckets\":[[29512345,-1]]}", "The fair-use ledger could not be read."},
      {"{\"version\":1,\"buckets\":[[29512345]]}", "The fair-use ledger could not be read."},
      {"{\"version\":1,\"buckets\":[[1,2,3]]}", "The fair-use ledger could not be read."},
      {"{\"version\":1,\"buckets\":[[1.5,2]]}", "The fair-use ledger could not be read."},
      {"{\"version\":1,\"buckets\":[[1,9223372036854775808]]}", "The fair-use ledger could not be read."},
      {"[1]", "The response is too large or has an unexpected format."},
      {"", "The data couldn't be read because it isn't in the correct format."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::errorOf([&] { FairUseLedger::load(c.file); }), c.error) << c.file.substr(0, 80);
  }
  EXPECT_EQ(FairUseLedger::load("{\"version\":1,\"buckets\":[[5,1],[5,2]]}").buckets().at(5), 2);

  // A minute counted 0 holds nothing: the loaded ledger writes back exactly
  // what it holds, also when the 0 is the later of two entries.
  struct RoundTrip {
    std::string file;
    std::string written;
  } trips[] = {
      {"{\"buckets\":[[380,0]],\"version\":1}", "{\"buckets\":[],\"version\":1}"},
      {"{\"buckets\":[[5,1],[5,0],[6,0],[7,3]],\"version\":1}", "{\"buckets\":[[7,3]],\"version\":1}"},
      {"{\"buckets\":[[5,0],[5,2]],\"version\":1}", "{\"buckets\":[[5,2]],\"version\":1}"},
  };
  for (const RoundTrip& t : trips) {
    const FairUseLedger loaded = FairUseLedger::load(t.file);
    EXPECT_EQ(loaded.encoded(), t.written) << t.file;
    EXPECT_EQ(FairUseLedger::load(loaded.encoded()).buckets(), loaded.buckets()) << t.file;
  }
}

TEST(FairUseLedgerFile, LoadsWhatAnotherWriterWrote) {
  // Python's own JSON writer, with and without sorted keys, extra keys.
  for (const char* flags : {"True", "False"}) {
    const std::string script = std::string("import json,sys; sys.stdout.write(json.dumps({'version': 1, "
                                           "'note': 'x/y', 'buckets': [[29453760, 1048576], [29453761, 2]]}, sort_keys=") +
                               flags + "))";
    const test::ProcessResult r = test::runProcess({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FairUseLedger::load(r.out).buckets().size(), 2u);
  }
}

TEST(UploadScheduler, ReleasesOldestFirstAndCarriesTheFin) {
  UploadScheduler uploads;
  FairUseLedger open;  // unthrottled: everything leaves
  EXPECT_TRUE(uploads.requestFin(1));
  uploads.enqueue(1, {1, 2, 3}, false);
  uploads.enqueue(2, {4}, true);
  uploads.enqueue(1, {5, 6}, false);
  uploads.enqueue(1, {}, false);  // ignored
  EXPECT_EQ(uploads.heldBytes(), 6u);
  EXPECT_FALSE(uploads.requestFin(1));
  const auto slices = uploads.flush(open, kT0);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(slices[0].fin);
  EXPECT_EQ(slices[1].id, 2u);
  EXPECT_EQ(slices[2].bytes, (std::vector<std::uint8_t>{5, 6}));
  EXPECT_TRUE(slices[2].fin);
  EXPECT_EQ(uploads.heldBytes(), 0u);
  EXPECT_TRUE(uploads.requestFin(1));
}

TEST(UploadScheduler, ThrottledSlicesFollowTheBucket) {
  FairUseLedger ledger = throttledLedger(kT0);
  UploadScheduler uploads;
  uploads.enqueue(7, std::vector<std::uint8_t>(1000000, 1), false);
  uploads.enqueue(8, std::vector<std::uint8_t>(60000, 2), true);
  uploads.enqueue(9, std::vector<std::uint8_t>(300000, 3), true);
  EXPECT_FALSE(uploads.requestFin(7));
  auto slices = uploads.flush(ledger, kT0 + 1);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].bytes.size(), 625000u);
  EXPECT_FALSE(slices[0].fin);
  EXPECT_EQ(uploads.heldBytes(), 735000u);
  slices = uploads.flush(ledger, kT0 + 1.5);  // 312,500 tokens: the rest of 7, not the datagram
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].bytes.size(), 312500u);
  slices = uploads.flush(ledger, kT0 + 2.0);  // 312,500: the rest of 7 and the first datagram
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].bytes.size(), 62500u);
  EXPECT_TRUE(slices[0].fin);
  EXPECT_EQ(slices[1].bytes.size(), 60000u);
  EXPECT_TRUE(uploads.flush(ledger, kT0 + 2.1).empty());  // 252,500: the second datagram waits whole
  slices = uploads.flush(ledger, kT0 + 2.2);
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].bytes.size(), 300000u);
}

TEST(UploadScheduler, ACongestedFlowWaitsInPlaceWhileOthersPass) {
  UploadScheduler uploads;
  FairUseLedger open;
  uploads.enqueue(1, std::vector<std::uint8_t>(30000, 1), false);
  uploads.enqueue(1, std::vector<std::uint8_t>(10000, 1), false);  // joins the first: 40,000
  uploads.enqueue(1, std::vector<std::uint8_t>(30000, 1), false);  // would pass 64 KiB: an item of its own
  uploads.enqueue(2, {2}, true);
  uploads.enqueue(3, {3, 3}, false);
  int asked = 0;
  auto congested = [&](std::uint64_t id) {
    ++asked;
    return id == 1;
  };
  auto slices = uploads.flush(open, kT0, congested);
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].id, 2u);
  EXPECT_EQ(slices[1].id, 3u);
  EXPECT_EQ(uploads.heldBytes(), 70000u);
  EXPECT_EQ(asked, 3);  // once per flow and flush, though flow 1 has two items
  slices = uploads.flush(open, kT0);
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].bytes.size(), 40000u);
  EXPECT_EQ(slices[1].bytes.size(), 30000u);
}

TEST(UploadScheduler, DropKeepsTheOthersInOrder) {
  UploadScheduler uploads;
  uploads.enqueue(1, {1}, false);
  uploads.enqueue(2, {2, 2}, false);
  uploads.enqueue(1, {1, 1, 1}, false);
  uploads.enqueue(3, {3}, false);
  uploads.drop(1);
  EXPECT_EQ(uploads.heldBytes(), 3u);
  FairUseLedger open;
  const auto slices = uploads.flush(open, kT0);
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].id, 2u);
  EXPECT_EQ(slices[1].id, 3u);
}

// Random operations against the independent model: times jump between a
// day back and 40 days ahead, around the walk's border, and with fractions.
TEST(FairUseLedger, MatchesAnIndependentModel) {
  std::mt19937_64 random(20260301);
  std::ostringstream script;
  std::vector<std::string> ours;
  for (int run = 0; run < 6; ++run) {
    FairUseLedger ledger;
    std::ostringstream ops;
    double now = kT0 + run * 7.25;
    for (int i = 0; i < 400; ++i) {
      switch (random() % 8) {
        case 0: now += -kDayWindow + static_cast<double>(random() % 86400); break;
        case 1: now += 60.0 * (179 + static_cast<double>(random() % 4)); break;
        case 2: now += static_cast<double>(random() % (40 * 86400)); break;
        default: now += static_cast<double>(random() % 5000) / 1000.0; break;
      }
      char time[64];
      std::snprintf(time, sizeof time, "%.17g", now);
      const std::int64_t big = random() % 3 == 0 ? 60000000000 : static_cast<std::int64_t>(random() % 2000000);
      switch (random() % 4) {
        case 0:
          ledger.record(big, now);
          ops << "record " << big << ' ' << time << '\n';
          ours.push_back("ok");
          break;
        case 1: {
          const double window = random() % 2 ? kDayWindow : static_cast<double>(random() % 3000000);
          ops << "total " << static_cast<long long>(window) << ' ' << time << '\n';
          ours.push_back(std::to_string(ledger.total(window, now)));
          break;
        }
        case 2: {
          const auto request = static_cast<std::int64_t>(random() % 900000);
          const bool atomic = random() % 2;
          ops << "pace " << request << ' ' << time << ' ' << (atomic ? 1 : 0) << '\n';
          ours.push_back(std::to_string(ledger.pace(request, now, atomic)));
          break;
        }
        default:
          ops << "throttled " << time << '\n';
          ours.push_back(ledger.throttled(now) ? "1" : "0");
      }
    }
    test::TempDir dir;
    test::writeFile(dir / "ops", ops.str());
    const test::ProcessResult r = test::runProcess(
        {"/bin/sh", "-c", "python3 " MB_SOURCE_DIR "/tests/peers/vpn/oracle_ledger.py < " + (dir / "ops").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream theirs(r.out);
    std::string line;
    std::istringstream opLines(ops.str());
    std::string op;
    for (std::size_t i = ours.size() - 400; i < ours.size(); ++i) {
      ASSERT_TRUE(std::getline(theirs, line));
      std::getline(opLines, op);
      ASSERT_EQ(ours[i], line) << "run " << run << " at: " << op;
    }
  }
}

}  // namespace
}  // namespace mb::helper
