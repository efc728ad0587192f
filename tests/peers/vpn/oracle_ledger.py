#!/usr/bin/env python3
"""An independent model of the fair-use ledger and its pacer, written from the
rules in our own words, for differential tests of the C++ ledger.

Reads one operation per line on standard input and prints one result line per
operation:
  record <bytes> <now>          -> "ok"
  total <window> <now>          -> the total
  pace <requested> <now> <0|1>  -> the grant (1: atomic)
  throttled <now>               -> 0 or 1
Times are decimal seconds since 1970 (they may carry fractions).
"""
import math
import sys

DAY = 86400
MONTH = 2592000
DAY_LIMIT = 50_000_000_000
MONTH_LIMIT = 500_000_000_000
RATE = 625_000
CAPACITY = 625_000
WALK = 180
MAX = 2**63 - 1


def sat(a, b):
    return min(MAX, a + b)


class Ledger:
    def __init__(self):
        self.buckets = {}
        self.day = 0
        self.month = 0
        self.month_floor = 0
        self.day_floor = 0
        self.aligned = False
        self.tokens = float(CAPACITY)
        self.paced_at = 0.0
        self.limiting = False

    def align(self, now):
        d = math.floor((now - DAY) / 60)
        m = math.floor((now - MONTH) / 60)
        if self.aligned and m - self.month_floor < WALK + 1:
            for minute in range(self.month_floor, m):
                if minute in self.buckets:
                    b = self.buckets.pop(minute)
                    self.month = max(0, self.month - b)
                    if minute >= self.day_floor:
                        self.day = max(0, self.day - b)
            if m > self.month_floor:
                self.month_floor = m
            if self.day_floor < self.month_floor:
                self.day_floor = self.month_floor
            for minute in range(self.day_floor, d):
                if minute in self.buckets:
                    self.day = max(0, self.day - self.buckets[minute])
            if d > self.day_floor:
                self.day_floor = d
        else:
            kept = {k: v for k, v in self.buckets.items() if k >= m and v > 0}
            self.month = 0
            self.day = 0
            for k in sorted(kept):
                self.month = sat(self.month, kept[k])
                if k >= d:
                    self.day = sat(self.day, kept[k])
            self.buckets = kept
            self.month_floor = m
            self.day_floor = d
            self.aligned = True

    def over(self):
        return self.day > DAY_LIMIT or self.month > MONTH_LIMIT

    def record(self, n, now):
        if n <= 0:
            return
        self.align(now)
        minute = math.floor(now / 60)
        if minute < self.month_floor:
            return
        self.buckets[minute] = sat(self.buckets.get(minute, 0), n)
        self.month = sat(self.month, n)
        if minute >= self.day_floor:
            self.day = sat(self.day, n)

    def total(self, window, now):
        if window <= 0:
            return 0
        self.align(now)
        if window == DAY:
            return self.day
        if window == MONTH:
            return self.month
        floor = math.floor((now - window) / 60)
        s = 0
        for k in sorted(self.buckets):
            if k >= floor and self.buckets[k] > 0:
                s = sat(s, self.buckets[k])
        return s

    def pace(self, req, now, atomic):
        if req <= 0:
            return 0
        self.align(now)
        if not self.over():
            self.tokens = float(CAPACITY)
            self.paced_at = now
            self.limiting = False
            return req
        if self.limiting and self.paced_at != 0:
            start = self.paced_at
        else:
            self.limiting = True
            self.tokens = float(CAPACITY)
            start = now
        self.paced_at = now
        self.tokens = min(float(CAPACITY), self.tokens + max(0.0, now - start) * RATE)
        if atomic:
            if req > CAPACITY:
                if self.tokens >= CAPACITY:
                    self.tokens = 0.0
                    return req
                return 0
            if math.floor(self.tokens) < req:
                return 0
            grant = req
        else:
            grant = min(req, math.floor(self.tokens))
        self.tokens -= grant
        return grant


def main():
    ledger = Ledger()
    out = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        op = words[0]
        if op == "record":
            ledger.record(int(words[1]), float(words[2]))
            out.append("ok")
        elif op == "total":
            out.append(str(ledger.total(float(words[1]), float(words[2]))))
        elif op == "pace":
            out.append(str(ledger.pace(int(words[1]), float(words[2]), words[3] == "1")))
        elif op == "throttled":
            ledger.align(float(words[1]))
            out.append("1" if ledger.over() else "0")
        else:
            raise SystemExit("unknown operation " + op)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
