#!/usr/bin/env python3
"""Known-answer vectors for the installSDKCode and usage-record tests.

An implementation of its own, written from the record descriptions and
sharing no code with the program: the tests compare the program against the
numbers printed here. Run: python3 make_vectors.py
"""
import datetime
import math

# Record constants (the same values as common/program_constants.h).
G_ADDEND, H_ADDEND = 0x3B, 0xA7
MULTIPLIER, INTERVAL, SHIFT, TURN_FRACTION = 97.31, 3.7, 0.413, 0.173
USAGE_ADDEND, USAGE_PERIOD, MASK_LOW, MASK_HIGH = 0x6D, 151, 37, 119
SEED_TABLE = [
    0x9E37, 0x79B9, 0x7F4A, 0x7C15, 0xF39C, 0xC060, 0x5CED, 0xC834,
    0x2FE1, 0x2F8B, 0x6A09, 0xE667, 0xBB67, 0xAE85, 0x3C6E, 0xF372,
    0xA54F, 0xF53A, 0x510E, 0x527F, 0x9B05, 0x688C, 0x1F83, 0xD9AB,
    0x5BE0, 0xCD19, 0x1372, 0x4D2B, 0x8E1F, 0x0B5D, 0xD6C4, 0x3A97,
]


def crc16_dect_x(data):
    reg = 0
    for byte in data:
        for bit in range(7, -1, -1):
            top = (reg >> 15) & 1
            reg = (reg << 1) & 0xFFFF
            if top ^ ((byte >> bit) & 1):
                reg ^= 0x0589
    return reg


def pack_window(random_byte, y, mo, d, h, mi, s, ms, duration, mode):
    start = ms | s << 10 | mi << 16 | h << 22 | d << 27 | mo << 32 | y << 36
    rec = [random_byte] + list(start.to_bytes(6, "little"))
    rec += list(duration.to_bytes(2, "little")) + [mode, 0, 0, 0, 0]
    crc = crc16_dect_x(rec)
    return rec + [crc >> 8, crc & 0xFF]


def offset_d(r):
    theta = (r * INTERVAL / 255.0 + SHIFT) * TURN_FRACTION * 2.0 * math.pi
    return math.trunc(MULTIPLIER * math.cos(theta))


def scramble_window(plain):
    r = plain[0]
    g, h, d = (r + G_ADDEND) % 256, (r + H_ADDEND) % 256, offset_d(r)
    out = [r]
    for p in plain[1:]:
        out.append(((g ^ p) + h - d) % 256)
        g = (((g << 1) | (g >> 7)) % 256 + h) % 256
        h = ((h >> 1) | (h << 7)) % 256
    return out


def random_byte(tick):
    state = (tick * 214013 + 2531011) % 2**32
    return ((state >> 16) & 0x7FFF) * 255 // 32767


def seconds_until(start, now):
    # Whole seconds between the two times with their milliseconds ignored.
    a = start.replace(microsecond=0)
    b = now.replace(microsecond=0)
    return int((a - b).total_seconds())


def stamp(y, mo, d, h, mi, s):
    return (((((y % 100) * 12 + mo) * 31 + d) * 24 + h) * 60 + mi) * 60 + s - 2764800


def run_seed(y, mo, d):
    return (SEED_TABLE[(y * 7 + d) % 32] + SEED_TABLE[(mo * 11 + d * 3 + y) % 32]) % 65536


def seal_usage(record, seed):
    rec = list(record)
    rec[2], rec[3] = seed & 0xFF, seed >> 8
    words = [rec[i] | rec[i + 1] << 8 for i in range(0, 150, 2)]
    check = (-sum(words)) % 65536
    rec[150], rec[151] = check & 0xFF, check >> 8
    k = check + seed
    v = (k >> 8) & 0xFF
    a = (k & 0xFF) ^ v
    w = ((k & 0xFF) + USAGE_ADDEND) % 256
    out = list(rec)
    for i in range(150):
        if i in (2, 3):
            continue
        out[i] = (out[i] + w) % 256
        w = (w + v) % 256
        v = (v + math.trunc(math.sin(2.0 * math.pi * i / USAGE_PERIOD) * a)) % 256
    out[2] ^= out[MASK_LOW]
    out[3] ^= out[MASK_HIGH]
    return out, check


def hexs(bs):
    return ", ".join("0x%02X" % b for b in bs)


def main():
    print("crc('123456789') = 0x%04X" % crc16_dect_x(b"123456789"))
    windows = [
        (0x00, 2021, 6, 5, 12, 34, 56, 789, 600, 2),
        (0xFF, 2500, 12, 31, 23, 59, 59, 999, 43199, 15),
        (0x80, 1980, 1, 1, 0, 0, 0, 0, 1, 0),
        (0x3C, 2024, 2, 29, 7, 5, 3, 1, 3600, 8),
    ]
    for w in windows:
        plain = pack_window(*w)
        print("window", w)
        print("  plain  ", hexs(plain))
        print("  stored ", hexs(scramble_window(plain)))
    print("offset d for r = 0, 1, 127, 128, 254, 255:",
          [offset_d(r) for r in (0, 1, 127, 128, 254, 255)])
    for tick in (0, 1, 1000, 123456789, 0xFFFFFFFF):
        print("random byte for tick %d = %d" % (tick, random_byte(tick)))

    dt = datetime.datetime
    cases = [
        ("year boundary", dt(2023, 12, 31, 23, 30, 0), dt(2024, 1, 1, 0, 15, 0)),
        ("leap day", dt(2024, 3, 1, 0, 0, 0), dt(2024, 2, 28, 0, 0, 0)),
        ("no leap 2100", dt(2100, 3, 1, 0, 0, 0), dt(2100, 2, 28, 0, 0, 0)),
        ("leap 2000", dt(2000, 3, 1, 0, 0, 0), dt(2000, 2, 28, 0, 0, 0)),
        ("far future", dt(2500, 12, 31, 23, 59, 59), dt(1980, 1, 1, 0, 0, 0)),
        ("far past", dt(1980, 1, 1, 0, 0, 0), dt(2500, 12, 31, 23, 59, 59)),
        ("mid", dt(2021, 6, 5, 12, 34, 56), dt(2019, 11, 17, 3, 4, 5)),
    ]
    for name, start, now in cases:
        print("seconds until start (%s): %d" % (name, seconds_until(start, now)))

    print("stamp 2000-01-01 00:00:00 =", stamp(2000, 1, 1, 0, 0, 0))
    print("stamp 2024-02-29 13:45:30 =", stamp(2024, 2, 29, 13, 45, 30))
    print("stamp 2099-12-31 23:59:59 =", stamp(2099, 12, 31, 23, 59, 59))
    for date in ((2024, 2, 29), (2025, 1, 1), (2031, 12, 31)):
        print("run seed", date, "= 0x%04X" % run_seed(*date))

    # A record with every field set to something recognisable.
    record = [0] * 152
    def put16(off, val): record[off], record[off + 1] = val & 0xFF, val >> 8
    def put32(off, val):
        for i in range(4): record[off + i] = (val >> (8 * i)) & 0xFF
    put16(0, 0x5442); put16(4, 0x0100); put16(6, 0x0122); put16(8, 0x0100); put16(10, 0x0122)
    put32(12, 760000000); put32(16, 760001000); put32(20, 760002000)
    for off, val in ((24, 1), (26, 2), (28, 3), (30, 4), (72, 5), (74, 6), (76, 7), (78, 8),
                     (88, 0), (90, 2), (92, 3), (94, 1)):
        put16(off, val)
    name = b"C:\\Games\\Rally\\rally.exe"
    record[32:32 + len(name)] = list(name)
    put32(80, 760100000); put32(84, 760300000)
    for seed in (0x0000, 0x1234, 0xFFFF):
        sealed, check = seal_usage(record, seed)
        print("usage record sealed with seed 0x%04X (check 0x%04X):" % (seed, check))
        for row in range(0, 152, 16):
            print("   ", hexs(sealed[row:row + 16]) + ",")


if __name__ == "__main__":
    main()
