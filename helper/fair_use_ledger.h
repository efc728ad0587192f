// Fair use: a per-minute ledger of the bytes the tunnel carries, the two
// rolling totals (24 hours and 30 days) and the one token bucket that paces
// both directions once a total is over its limit; and the first-in-first-out
// queue of application bytes released through that bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mb::helper {

// The 24-hour window, in seconds.
inline constexpr double kDayWindow = 86400;
// The 30-day window, in seconds.
inline constexpr double kMonthWindow = 2592000;
// Over this many bytes in 24 hours the tunnel is paced.
inline constexpr std::int64_t kDayLimit = 50000000000;
// Over this many bytes in 30 days the tunnel is paced.
inline constexpr std::int64_t kMonthLimit = 500000000000;
// The paced rate while throttled, bytes per second, both directions together.
inline constexpr double kPaceRate = 625000;
// The bucket holds one second of rate.
inline constexpr std::int64_t kBucketCapacity = 625000;
// Gaps up to this many minutes are walked minute by minute; longer ones
// rebuild the totals from the buckets (cheaper than walking a day of minutes).
inline constexpr std::int64_t kWalkLimitMinutes = 180;

inline constexpr const char* kThrottledMessage =
    "Fair use limit reached \u2014 speed temporarily reduced, will restore automatically";
inline constexpr const char* kUnlimitedMessage = "Unlimited for normal personal use.";

// Adds without overflowing: the sum, or INT64_MAX.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

class FairUseLedger {
 public:
  // Bytes carried now (seconds since 1970). Non-positive counts and times
  // that are not finite are ignored.
  void record(std::int64_t bytes, double now);
  // Bytes within the `window` seconds that end now.
  std::int64_t total(double window, double now);
  // How many of the requested bytes may move now. An atomic request (one
  // datagram) is granted whole or not at all.
  std::int64_t pace(std::int64_t requested, double now, bool atomic);
  // Over a limit, measured after moving the windows to now.
  bool throttled(double now);

  // The ledger file's bytes: {"buckets":[[minute,bytes],...],"version":1}.
  std::string encoded() const;
  // Reads the ledger file's bytes; throws AppError. The result is unaligned.
  static FairUseLedger load(std::string_view bytes);

  // Read-only views for tests and the status report.
  const std::map<std::int64_t, std::int64_t>& buckets() const { return buckets_; }
  double tokens() const { return tokens_; }

 private:
  // Moves the windows to now; `now` must be finite and within int64 range.
  void align(double now);
  bool overLimit() const { return dayTotal_ > kDayLimit || monthTotal_ > kMonthLimit; }

  std::map<std::int64_t, std::int64_t> buckets_;  // minute index -> bytes in it
  std::int64_t dayTotal_ = 0;                     // bytes at or after dayFloor_
  std::int64_t monthTotal_ = 0;                   // bytes at or after monthFloor_
  std::int64_t monthFloor_ = 0;                   // first minute of the 30-day window
  std::int64_t dayFloor_ = 0;                     // first minute of the 24-hour window
  bool aligned_ = false;                          // totals and floors are valid
  double tokens_ = kBucketCapacity;               // bytes the pacer may release now
  double pacedAt_ = 0;                            // time of the last pacing decision
  bool limiting_ = false;                         // the last decision was throttled
};

// Consecutive chunks of one TCP flow are kept as one item up to this size,
// so a bulk upload leaves in large slices rather than one per packet.
inline constexpr std::size_t kMaxMergedChunk = 65536;

// Application-to-proxy bytes waiting for the pacer, strictly oldest first
// across every flow.
class UploadScheduler {
 public:
  struct Slice {
    std::uint64_t id = 0;             // flow id
    std::vector<std::uint8_t> bytes;  // what may leave now
    bool fin = false;                 // the flow's FIN follows these bytes
  };

  // Queues one chunk; empty data is ignored. A TCP chunk joins the newest
  // item when that is the same flow's (bytes stay in order either way).
  void enqueue(std::uint64_t id, std::vector<std::uint8_t> data, bool udp);
  // The same for bytes the caller keeps: a TCP chunk joining the newest
  // item is copied only there.
  void enqueue(std::uint64_t id, const std::uint8_t* data, std::size_t length, bool udp);
  // True when nothing of the flow waits (the caller sends the FIN now);
  // false when the FIN now rides on the flow's last waiting chunk.
  bool requestFin(std::uint64_t id);
  // The slices the pacer releases now, in order. Chunks of flows for which
  // `held` says true keep their place and wait (their connection cannot
  // take more yet); the others pass them.
  std::vector<Slice> flush(FairUseLedger& ledger, double now,
                           const std::function<bool(std::uint64_t)>& held = nullptr);
  // Forgets every chunk of the flow.
  void drop(std::uint64_t id);
  // Bytes queued and not yet released.
  std::size_t heldBytes() const { return held_; }
  bool empty() const { return items_.empty(); }

 private:
  struct Item {
    std::uint64_t id;
    std::vector<std::uint8_t> data;
    std::size_t offset;  // bytes of data already released
    bool udp;            // one datagram: never split
    bool fin;            // the flow's FIN follows this chunk
  };
  std::deque<Item> items_;  // arrival order, oldest first
  std::size_t held_ = 0;    // sum of (data.size() - offset)
};

}  // namespace mb::helper
