#!/usr/bin/env python3
"""Known-answer vectors for the request channel to the SDK library.

An implementation of the channel format of its own, in another language and
without the program's C++ code: it reads only the constants from
package/testapp/common/program_constants.h and prints the expected scrambled
requests and authentication words that talk_channel_test.cpp
holds as literals. Run it after changing a constant and paste its output.
"""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "..", "package", "testapp", "common", "program_constants.h")


def constants():
    text = open(HEADER).read()
    values = {}
    for name, body in re.findall(r"constexpr\s+\w+\s+(k\w+)(?:\[[^\]]*\])?\s*=\s*([^;]+);", text):
        if '"' in body or re.search(r"\d\.\d", body):
            continue  # texts and reals of the header's other formats
        numbers = [int(n, 0) for n in re.findall(r"0x[0-9A-Fa-f]+|\d+", body.replace("u", " "))]
        values[name] = numbers if "{" in body else numbers[0]
    return values


C = constants()
M32 = 0xFFFFFFFF


def mapped(word):
    digits = "%05d" % word
    return int("".join(str(C["kScramblerDigitMap"][int(d)]) for d in digits))


def scramble(record):
    b = bytearray(record)
    w0, w1 = struct.unpack_from("<HH", b, 0)
    seed = (mapped(w0) * C["kScramblerDecimalScale"] + C["kScramblerSeedAddend"]) & M32
    mul = (mapped(w1) * C["kScramblerDecimalScale"] + C["kScramblerMultiplierAddend"]) & M32
    assert mul % 2 == 1
    for _ in range((w0 + w1) % C["kScramblerWarmupModulus"] + C["kScramblerWarmupOffset"]):
        seed = (seed * mul) & M32
    for word in range(2, 28):
        (value,) = struct.unpack_from("<H", b, 2 * word)
        struct.pack_into("<H", b, 2 * word, value ^ ((seed >> C["kScramblerKeyShift"]) & 0xFFFF))
        seed = (seed * mul) & M32
    last = b[55]
    for k in range(4):
        at = C["kExchangeBase"][k] + (last * C["kExchangeStep"][k]) % C["kExchangeModulus"][k]
        assert 4 <= at <= 54
        b[k], b[at] = b[at], b[k]
    return bytes(b)


def request(opcode, timestamp, random15, out_addr, out_len, in_addr, in_len, ret):
    table, size = C["kRequestTable"], C["kRequestTableSize"]
    stamp = table[(timestamp & M32) % size] | (table[random15 * size // 32768] << 16)
    total = (out_addr & M32) + (out_addr >> 32) + (in_addr & M32) + (in_addr >> 32)
    check = (-total) & M32
    return struct.pack("<IIIQQQQIII", stamp, C["kTalkRequestTag"], opcode, timestamp, out_addr,
                       in_addr, ret, out_len, in_len, check)


def auth_word(address, hour, minute, second, ms):
    c = (-sum(address.to_bytes(8, "little"))) & 0xFF
    up = ms >= 500
    h = (hour % C["kAuthHourFold"]) * 3600 + minute * 60 + second + (1 if up else 0)
    n = (bin(address).count("1") & C["kAuthCountMask"]) | C["kAuthFlagAlways"]
    if up:
        n |= C["kAuthFlagRoundedUp"]
    word = [0] * 4
    word[C["kAuthPosTimeLow"]] = c ^ (h & 0xFF)
    word[C["kAuthPosCount"]] = c ^ n
    word[C["kAuthPosCheck"]] = c
    word[C["kAuthPosTimeHigh"]] = c ^ (h >> 8)
    return int.from_bytes(bytes(word), "little")


REQUESTS = [
    # opcode, timestamp, random, output address, output length, input address, input length, return address
    (7, 0x0123456789ABCDEF, 12345, 0x000000000012F3A0, 1608, 0x000000000012F390, 8, 0x00007FF612345678),
    (6, 0x00000000000F4240, 0, 0x00000221AB00C010, 4, 0, 0, 0x00007FF6000010A0),
    (10, 0x7FFFFFFFFFFFFFFF, 32767, 0, 0, 0x0000000000001000, 4, 0x0000000140001234),
    (9, 0, 16384, 0, 0, 0, 0, 0),
]

AUTH = [
    # address, UTC hour, minute, second, millisecond
    (0x000000000012F3A0, 12, 34, 56, 499),
    (0x000000000012F3A0, 12, 34, 56, 500),
    (0x00007FFFFFFFFFF8, 23, 59, 59, 600),
    (0x0000000000000000, 0, 0, 0, 0),
    (0xFFFFFFFFFFFFFFFF, 11, 59, 59, 999),
]

if __name__ == "__main__":
    for r in REQUESTS:
        raw = request(*r)
        print("// " + ", ".join(hex(v) for v in r))
        print("// check word 0x%08X, stamp 0x%08X" % (struct.unpack_from("<I", raw, 52) + struct.unpack_from("<I", raw, 0)))
        s = scramble(raw)
        print("{" + ", ".join("0x%02X" % x for x in s) + "}")
    for a in AUTH:
        print("auth %s -> 0x%08X" % (a, auth_word(*a)))
