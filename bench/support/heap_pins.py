#!/usr/bin/env python3
"""What keeps a live backend's heap pages resident: walks the allocator's main
heap and its other arenas (glibc, with the thread caches off as the backend
runs) and tells, for the resident pages that hold less than a quarter of live
data, which kinds of block keep them there: objects by their vtable, SQLite's
blocks (its size prefix), text, or raw blocks by size. After a load the live
data is mostly back to what it was before; the pages that stay are those that
lasting blocks made during the load were scattered over.

    python3 bench/support/heap_pins.py PID
    HEAP_PINS_DUMP=144,80 python3 bench/support/heap_pins.py PID

HEAP_PINS_DUMP names raw block sizes whose first few pinning blocks are
printed word by word, each pointer with the text or object it reaches: a
map node shows its key, which tells whose table it is.

Reads /proc/PID/{maps,pagemap,mem} (root or the same user with ptrace
rights); prints a few lines a heap. Asserts nothing.
"""
import bisect
import collections
import os
import re
import struct
import subprocess
import sys

PAGE = 4096
ARENA_ALIGN = 64 * 2**20


def mappings(pid):
    found = []
    for line in open(f"/proc/{pid}/maps"):
        parts = line.split()
        lo, hi = (int(x, 16) for x in parts[0].split("-"))
        found.append((lo, hi, parts[1], int(parts[2], 16), parts[5] if len(parts) > 5 else ""))
    return found


class Process:
    def __init__(self, pid):
        self.pid = pid
        self.maps = mappings(pid)
        self.mem = open(f"/proc/{pid}/mem", "rb", 0)
        self.pagemap = open(f"/proc/{pid}/pagemap", "rb", 0)
        self.vtables, self.vtable_names = self.load_vtables()

    def load_vtables(self):
        binary = os.readlink(f"/proc/{self.pid}/exe").replace(" (deleted)", "")
        bases = [lo - off for lo, hi, perm, off, name in self.maps if name == binary]
        if not bases:
            return [], []
        listing = subprocess.run(["nm", "-C", "--defined-only", binary], capture_output=True, text=True).stdout
        found = []
        for line in listing.splitlines():
            fields = line.split(" ", 2)
            if len(fields) == 3 and fields[2].startswith("vtable for "):
                found.append((int(fields[0], 16) + min(bases), fields[2][len("vtable for "):]))
        found.sort()
        return [address for address, _ in found], [name for _, name in found]

    def resident(self, lo, hi):
        """Which pages are resident; read before the memory itself, which reading would fault in."""
        self.pagemap.seek((lo // PAGE) * 8)
        data = self.pagemap.read(((hi - lo) // PAGE) * 8)
        return [bool(struct.unpack_from("<Q", data, i * 8)[0] >> 63) for i in range(len(data) // 8)]

    def read(self, address, count):
        self.mem.seek(address)
        return self.mem.read(count)

    def kind(self, chunk, size):
        data = self.read(chunk + 16, min(size - 16, 48))
        first = struct.unpack_from("<Q", data, 0)[0] if len(data) >= 8 else 0
        i = bisect.bisect_right(self.vtables, first) - 1
        if i >= 0 and first - self.vtables[i] < 256:
            return "object " + self.vtable_names[i][:80]
        if first % 8 == 0 and 0 < first and size - 32 < first + 16 <= size:
            return "sqlite"
        if len(data) > 8 and sum(32 <= b < 127 or b >= 0x80 for b in data) >= len(data) * 0.8:
            return "text"
        return f"block of {size} B" if size < 256 else ("block < 1 KB" if size < 1024 else "block ≥ 1 KB")


def dump(process, chunk, size):
    """The block's words, each pointer with the text or the object it reaches."""
    data = process.read(chunk + 16, size - 16)
    words = []
    for offset in range(0, len(data) - 7, 8):
        word = struct.unpack_from("<Q", data, offset)[0]
        note = ""
        if word > 0x10000 and any(lo <= word < hi for lo, hi, *_ in process.maps):
            try:
                target = process.read(word, 24)
            except OSError:
                target = b""
            if len(target) == 24 and sum(32 <= b < 127 or b >= 0x80 for b in target) >= 16:
                note = "->" + repr(target.decode("utf-8", "replace"))
            elif len(target) >= 8:
                vtable = struct.unpack_from("<Q", target, 0)[0]
                i = bisect.bisect_right(process.vtables, vtable) - 1
                if i >= 0 and vtable - process.vtables[i] < 256:
                    note = "->object " + process.vtable_names[i][:60]
        words.append(f"{word:#x}{note}")
    return " ".join(words)


def chunks(process, region, lo, hi, first):
    """(address, size, in use) of each chunk from `first` up to the top chunk."""
    found, chunk = [], first
    while chunk + 16 <= hi:
        size = struct.unpack_from("<Q", region, chunk - lo + 8)[0] & ~7
        following = chunk + size
        if size < 32 or following + 16 > hi:
            break
        in_use = struct.unpack_from("<Q", region, following - lo + 8)[0] & 1
        found.append((chunk, size, in_use))
        chunk = following
    return found


def report(process, label, lo, hi, first, resident):
    region = process.read(lo, hi - lo)
    blocks = chunks(process, region, lo, hi, first)
    on_page = collections.defaultdict(list)
    for chunk, size, in_use in blocks:
        if in_use:
            for page in range(chunk // PAGE, (chunk + size - 1) // PAGE + 1):
                on_page[page].append((chunk, size))
    dumped = {f"block of {size} B" for size in os.environ.get("HEAP_PINS_DUMP", "").split(",") if size}
    pins, texts, sparse, dumps = collections.Counter(), collections.Counter(), 0, []
    for index, present in enumerate(resident):
        page = lo // PAGE + index
        owners = on_page.get(page, [])
        used = sum(min(c + s, (page + 1) * PAGE) - max(c, page * PAGE) for c, s in owners)
        if not present or not owners or used >= PAGE // 4:
            continue
        sparse += 1
        for chunk, size in owners:
            kind = process.kind(chunk, size)
            pins[kind] += 1
            if kind in dumped and pins[kind] <= 5:
                dumps.append(f"    {kind}: {dump(process, chunk, size)}")
            if kind == "text":
                words = process.read(chunk + 16, 24).decode("utf-8", "replace")
                texts[re.sub(r"[0-9a-f]{6,}|\d+", "#", words)[:18]] += 1
    live = sum(size for _, size, in_use in blocks if in_use)
    print(f"{label}: {(hi - lo) / 2**20:.1f} MB mapped, {sum(resident) * PAGE / 2**20:.1f} MB resident, "
          f"{live / 2**20:.2f} MB live in {len(blocks)} blocks; {sparse * PAGE / 2**20:.1f} MB resident "
          f"in pages under a quarter live, kept by:")
    for kind, count in pins.most_common(12):
        print(f"    {count:6d}  {kind}")
    if texts:
        print("    texts among them: " + ", ".join(f"{text!r} ×{n}" for text, n in texts.most_common(8)))
    for line in dumps:
        print(line[:400])


def first_arena_chunk(process, lo, size):
    """The first chunk of another arena's heap: past its header, where a chain of plausible chunks starts."""
    for candidate in range(lo + 32, lo + 4096, 16):
        header = struct.unpack("<Q", process.read(candidate + 8, 8))[0]
        if not header & 4 or not 32 <= header & ~7 < size:
            continue
        chunk, steps = candidate, 0
        while steps < 50 and chunk < lo + size:
            step = struct.unpack("<Q", process.read(chunk + 8, 8))[0] & ~7
            if step < 32:
                break
            chunk, steps = chunk + step, steps + 1
        if steps >= 50 or chunk >= lo + size - 64:
            return candidate
    return None


def main():
    process = Process(int(sys.argv[1]))
    heaps = [(lo, hi) for lo, hi, perm, off, name in process.maps
             if name == "[heap]" or (name == "" and perm.startswith("rw") and lo % ARENA_ALIGN == 0)]
    resident = {heap: process.resident(*heap) for heap in heaps}
    for lo, hi in heaps:
        if any(name == "[heap]" for a, b, perm, off, name in process.maps if a == lo):
            report(process, "main heap", lo, hi, lo, resident[(lo, hi)])
            continue
        size = struct.unpack("<4Q", process.read(lo, 32))[2]  # the heap header's size
        first = first_arena_chunk(process, lo, size) if 0 < size <= ARENA_ALIGN else None
        if first is not None:
            report(process, f"arena at {lo:#x}", lo, lo + size, first, resident[(lo, hi)][: size // PAGE])


if __name__ == "__main__":
    main()
