#include "helper/fair_use_ledger.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/core/app_error.h"
#include "base/core/json_util.h"

namespace mb::helper {
namespace {

// A ledger file is read only up to this size: 50,000 entries of two
// 19-digit numbers fit with room to spare.
constexpr std::size_t kMaxLedgerBytes = 2000000;
// More entries than this cannot come from our writer: a 30-day window holds
// at most 43,201 minutes.
constexpr std::size_t kMaxLedgerEntries = 50000;

constexpr const char* kUnreadable = "The fair-use ledger could not be read.";
constexpr const char* kTooLarge = "The fair-use ledger is too large.";

// Times whose minute index and window floors fit in 64 bits.
bool usableTime(double now) { return std::isfinite(now) && std::fabs(now) < 9.0e18; }

std::int64_t minuteOf(double seconds) { return static_cast<std::int64_t>(std::floor(seconds / 60)); }

std::int64_t subtractFloored(std::int64_t total, std::int64_t bytes) { return std::max<std::int64_t>(0, total - bytes); }

// A JSON number that is a whole, non-negative 64-bit value.
bool readCount(const Json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return out >= 0;
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!(v >= 0 && v < 9.2e18) || std::floor(v) != v) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  return false;
}

}  // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

void FairUseLedger::align(double now) {
  const std::int64_t day = minuteOf(now - kDayWindow);
  const std::int64_t month = minuteOf(now - kMonthWindow);
  if (aligned_ && month - monthFloor_ < kWalkLimitMinutes + 1) {
    // Walk: minutes that left the 30-day window go, and leave the day total
    // when they were still in it; a clock that went back moves nothing.
    if (month > monthFloor_) {
      auto it = buckets_.lower_bound(monthFloor_);
      while (it != buckets_.end() && it->first < month) {
        monthTotal_ = subtractFloored(monthTotal_, it->second);
        if (it->first >= dayFloor_) dayTotal_ = subtractFloored(dayTotal_, it->second);
        it = buckets_.erase(it);
      }
      monthFloor_ = month;
    }
    if (dayFloor_ < monthFloor_) dayFloor_ = monthFloor_;
    // Minutes that left the 24-hour window stay in the month.
    if (day > dayFloor_) {
      for (auto it = buckets_.lower_bound(dayFloor_); it != buckets_.end() && it->first < day; ++it) {
        dayTotal_ = subtractFloored(dayTotal_, it->second);
      }
      dayFloor_ = day;
    }
    return;
  }
  // Rebuild from the buckets still inside the month.
  std::map<std::int64_t, std::int64_t> kept;
  monthTotal_ = 0;
  dayTotal_ = 0;
  for (auto it = buckets_.lower_bound(month); it != buckets_.end(); ++it) {
    if (it->second <= 0) continue;
    kept.emplace_hint(kept.end(), *it);
    monthTotal_ = saturatingAdd(monthTotal_, it->second);
    if (it->first >= day) dayTotal_ = saturatingAdd(dayTotal_, it->second);
  }
  buckets_ = std::move(kept);
  monthFloor_ = month;
  dayFloor_ = day;
  aligned_ = true;
}

void FairUseLedger::record(std::int64_t bytes, double now) {
  if (bytes <= 0 || !usableTime(now)) return;
  align(now);
  const std::int64_t minute = minuteOf(now);
  if (minute < monthFloor_) return;
  std::int64_t& bucket = buckets_[minute];
  bucket = saturatingAdd(bucket, bytes);
  monthTotal_ = saturatingAdd(monthTotal_, bytes);
  if (minute >= dayFloor_) dayTotal_ = saturatingAdd(dayTotal_, bytes);
}

std::int64_t FairUseLedger::total(double window, double now) {
  if (!usableTime(now) || !(window > 0)) return 0;
  align(now);
  if (window == kDayWindow) return dayTotal_;
  if (window == kMonthWindow) return monthTotal_;
  if (!usableTime(now - window)) return 0;
  std::int64_t sum = 0;
  for (auto it = buckets_.lower_bound(minuteOf(now - window)); it != buckets_.end(); ++it) {
    if (it->second > 0) sum = saturatingAdd(sum, it->second);
  }
  return sum;
}

bool FairUseLedger::throttled(double now) {
  if (!usableTime(now)) return false;
  align(now);
  return overLimit();
}

std::int64_t FairUseLedger::pace(std::int64_t requested, double now, bool atomic) {
  if (!usableTime(now) || requested <= 0) return 0;
  align(now);
  if (!overLimit()) {
    tokens_ = kBucketCapacity;
    pacedAt_ = now;
    limiting_ = false;
    return requested;
  }
  double start = now;
  if (limiting_ && pacedAt_ != 0) {
    start = pacedAt_;
  } else {
    limiting_ = true;
    tokens_ = kBucketCapacity;
  }
  pacedAt_ = now;
  tokens_ = std::min<double>(kBucketCapacity, tokens_ + std::max(0.0, now - start) * kPaceRate);
  const auto whole = static_cast<std::int64_t>(std::floor(tokens_));
  std::int64_t grant;
  if (atomic) {
    if (requested > kBucketCapacity) {
      // A datagram larger than the bucket leaves only from a full bucket and
      // empties it; the count never goes below zero.
      if (tokens_ < kBucketCapacity) return 0;
      tokens_ = 0;
      return requested;
    }
    if (whole < requested) return 0;
    grant = requested;
  } else {
    grant = std::min(requested, whole);
  }
  tokens_ -= static_cast<double>(grant);
  return grant;
}

std::string FairUseLedger::encoded() const {
  Json buckets = Json::array();
  for (const auto& [minute, bytes] : buckets_) {
    if (bytes > 0) buckets.push_back(Json::array({minute, bytes}));
  }
  return writeJson(Json{{"buckets", std::move(buckets)}, {"version", 1}});
}

FairUseLedger FairUseLedger::load(std::string_view bytes) {
  const Json file = jsonObject(bytes, kMaxLedgerBytes);
  const Json* version = member(file, "version");
  const Json* buckets = member(file, "buckets");
  if (version == nullptr || !version->is_number() || version->get<double>() != 1) throw AppError(kUnreadable);
  if (buckets == nullptr || !buckets->is_array()) throw AppError(kUnreadable);
  if (buckets->size() > kMaxLedgerEntries) throw AppError(kTooLarge);
  FairUseLedger ledger;
  for (const Json& entry : *buckets) {
    std::int64_t minute = 0, count = 0;
    if (!entry.is_array() || entry.size() != 2 || !readCount(entry[0], minute) || !readCount(entry[1], count)) {
      throw AppError(kUnreadable);
    }
    // A repeated minute keeps the later entry; our own files come sorted,
    // so the hint at the end makes each insertion constant time. The writer
    // keeps only minutes that carried bytes, and so does the reader: a count
    // of 0 holds no minute, so a loaded ledger writes back what it holds.
    if (count == 0) {
      ledger.buckets_.erase(minute);
    } else {
      ledger.buckets_.insert_or_assign(ledger.buckets_.end(), minute, count);
    }
  }
  return ledger;
}

void UploadScheduler::enqueue(std::uint64_t id, std::vector<std::uint8_t> data, bool udp) {
  if (data.empty()) return;
  held_ += data.size();
  if (!udp && !items_.empty()) {
    Item& newest = items_.back();
    if (newest.id == id && !newest.udp && !newest.fin && newest.data.size() + data.size() <= kMaxMergedChunk) {
      newest.data.insert(newest.data.end(), data.begin(), data.end());
      return;
    }
  }
  items_.push_back(Item{id, std::move(data), 0, udp, false});
}

void UploadScheduler::enqueue(std::uint64_t id, const std::uint8_t* data, std::size_t length, bool udp) {
  if (length == 0) return;
  if (!udp && !items_.empty()) {
    Item& newest = items_.back();
    if (newest.id == id && !newest.udp && !newest.fin && newest.data.size() + length <= kMaxMergedChunk) {
      held_ += length;
      newest.data.insert(newest.data.end(), data, data + length);
      return;
    }
  }
  enqueue(id, std::vector<std::uint8_t>(data, data + length), udp);
}

bool UploadScheduler::requestFin(std::uint64_t id) {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->id == id && it->offset < it->data.size()) {
      it->fin = true;
      return false;
    }
  }
  return true;
}

std::vector<UploadScheduler::Slice> UploadScheduler::flush(FairUseLedger& ledger, double now,
                                                          const std::function<bool(std::uint64_t)>& held) {
  std::vector<Slice> slices;
  // Each flow's answer is asked once per flush.
  std::vector<std::pair<std::uint64_t, bool>> answers;
  auto isHeld = [&](std::uint64_t id) {
    if (!held) return false;
    for (const auto& [known, answer] : answers) {
      if (known == id) return answer;
    }
    answers.emplace_back(id, held(id));
    return answers.back().second;
  };
  for (auto it = items_.begin(); it != items_.end();) {
    Item& item = *it;
    if (isHeld(item.id)) {
      ++it;
      continue;
    }
    const std::size_t remaining = item.data.size() - item.offset;
    const std::int64_t granted = ledger.pace(static_cast<std::int64_t>(remaining), now, item.udp);
    if (granted <= 0) break;
    const auto grant = std::min<std::size_t>(static_cast<std::size_t>(granted), remaining);
    if (item.udp && grant != remaining) break;  // a datagram leaves whole or not at all
    const bool complete = grant == remaining;
    Slice slice{item.id, {}, complete && item.fin};
    if (item.offset == 0 && complete) {
      slice.bytes = std::move(item.data);
    } else {
      slice.bytes.assign(item.data.begin() + static_cast<std::ptrdiff_t>(item.offset),
                         item.data.begin() + static_cast<std::ptrdiff_t>(item.offset + grant));
    }
    held_ -= grant;
    slices.push_back(std::move(slice));
    if (!complete) {
      item.offset += grant;
      break;
    }
    it = items_.erase(it);
  }
  return slices;
}

void UploadScheduler::drop(std::uint64_t id) {
  std::erase_if(items_, [&](const Item& item) {
    if (item.id != id) return false;
    held_ -= item.data.size() - item.offset;
    return true;
  });
}

}  // namespace mb::helper
