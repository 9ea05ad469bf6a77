#!/usr/bin/env bash
# Resident memory of the real backend under loads that hold answers, and a
# client that logs what happened to every request on its socket.
#
#   mix:     CLIENTS (default 200) authors with a book of MIX_CHAPTERS chapters
#            (default 25) each save chapters (96 %) and read the book list
#            (4 %) for MIX_SECONDS (default 60), with the p50 and p99 of
#            each kind of request. Every request is logged as answered (status),
#            reset, closed before an answer, or timed out, with how long its
#            kept socket lay idle before it (the server ends kept connections
#            idle for 5 s); a save that got no answer is read back to tell
#            whether it was applied anyway. Each save is digested after the
#            quiet interval, as an author's would be.
#   mix_nolist: the same with saves only (the digests then come all at once).
#   stalled: one long book (LONG_CHAPTERS chapters of 100,000 characters,
#            default 120: about 36 MB of text); for each large answer in
#            TARGETS (default: the book record, the chapter list and the
#            EPUB, DOCX and PDF exports) STALLED clients (default 20) ask for
#            it and never read, until every one has its answer's head or for
#            HOLD seconds (default 40; EXPORT_HOLD, default 180, for the
#            exports, which are written first). Afterwards one client reads
#            the whole book record and checks its size.
#
# A chapter create of a phase's setup answered otherwise than 201 is printed
# as it happens, with what the book then reads back; one answered 503 (the
# writer did not confirm it in time) is sent again, as the answer asks.
#
# Prints the peak RSS of each phase beside its budget (80 MB for the mixes,
# 150 MB with the stalled readers), the RSS a minute after each load, and
# the socket outcomes; asserts nothing. After each load: the RSS a minute on
# (or when watching stopped sooner), how long until RSS was back within 10 %
# of the idle RSS before the load, and until when the backend still used CPU
# (the digests of the load's saves); SETTLE_SECONDS (default 60) watches
# longer. Idle is taken once one chapter of the phase's books was saved and
# digested: the first digest builds what every later one uses for good (the
# digest workers, loggers, prompt templates, answer schemas), whatever the
# load; the idle before it is printed too.
#
#   bench/answer_memory.sh [build-dir]        (default: build)
#   PHASES="stalled" TARGETS="epub pdf" bench/answer_memory.sh
#   KEEP_LOG=/tmp/backend.log bench/answer_memory.sh   (keeps the backend's log)
#   HEAP_PINS=1 PHASES=mix bench/answer_memory.sh      (which blocks keep the heap's pages
#            resident, before each load and at the end of the watch: bench/support/heap_pins.py;
#            HEAP_PINS_DUMP=144,80 also prints blocks of those sizes word by word)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-${BUILD_DIR:-build}}
binary="$build_dir/bin/vellumor-backend"
[[ -x "$binary" ]] || { echo "answer_memory: $binary not found; build first" >&2; exit 2; }

work=$(mktemp -d)
backend_pid=""
trap 'if [[ -n "$backend_pid" ]]; then kill "$backend_pid" 2>/dev/null; wait "$backend_pid" 2>/dev/null; fi
      if [[ -n "${KEEP_LOG:-}" ]]; then cp "$work/backend.log" "$KEEP_LOG"; fi; rm -rf "$work"' EXIT
source bench/support/backend.bash
start_backend answer_memory "$binary"

python3 - "$port" "$backend_pid" "$work/data/vellumor.db-wal" <<'PY'
import json, os, random, socket, subprocess, sys, threading, time

port, pid, wal_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
token = os.environ["VELLUMOR_API_TOKEN"]
clients = int(os.environ.get("CLIENTS", 200))
mix_chapters = int(os.environ.get("MIX_CHAPTERS", 25))
seconds = float(os.environ.get("MIX_SECONDS", 60))
stalled = int(os.environ.get("STALLED", 20))
long_chapters = int(os.environ.get("LONG_CHAPTERS", 120))
hold = float(os.environ.get("HOLD", 40))
export_hold = float(os.environ.get("EXPORT_HOLD", 180))
phases = os.environ.get("PHASES", "mix mix_nolist stalled").split()
targets = os.environ.get("TARGETS", "record chapters epub docx pdf").split()


def status_mb(field):
    """A size the backend's /proc status gives in kB (VmRSS, RssAnon…), in MB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def rss_mb():
    return status_mb("VmRSS")


def anon_mb():
    return status_mb("RssAnon")


def rss_parts():
    """The RSS split into the heap and stacks (anonymous) and the mapped program and libraries (file):
    code a load ran for the first time stays mapped, and is no heap the process could hand back."""
    parts = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key = line.split(":")[0]
            if key in ("RssAnon", "RssFile", "RssShmem"):
                parts[key] = int(line.split()[1]) / 1024
    return f"anonymous {parts.get('RssAnon', 0):.0f} MB, file {parts.get('RssFile', 0):.0f} MB"


def heap_breakdown():
    """Where the anonymous RSS lies: the main heap, the allocator's other arenas (64 MB-aligned heaps),
    thread stacks (8 MB mappings) and other anonymous mappings; and the thread count."""
    groups = {"main heap": 0, "arenas": 0, "thread stacks": 0, "other": 0}
    current = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                start, end = (int(part, 16) for part in fields[0].split("-"))
                name = fields[5] if len(fields) > 5 else ""
                size = end - start
                if name == "[heap]":
                    current = "main heap"
                elif name:
                    current = None
                elif size >= 60 * 2**20 or start % (64 * 2**20) == 0:
                    current = "arenas"
                elif 8 * 2**20 <= size <= 9 * 2**20:
                    current = "thread stacks"
                else:
                    current = "other"
            elif current and fields[0] == "Rss:":
                groups[current] += int(fields[1]) / 1024
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return ", ".join(f"{name} {mb:.1f} MB" for name, mb in groups.items()) + f"; {threads} threads"


def file_rss():
    """RSS of each mapped file (the program, each library, the database's shared index), in kB."""
    sizes, current = {}, None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                current = fields[5] if len(fields) > 5 and fields[5].startswith("/") else None
            elif current and fields[0] == "Rss:":
                sizes[current] = sizes.get(current, 0) + int(fields[1])
    return sizes


def file_growth(before):
    """The mapped files whose RSS grew most since `before`."""
    now = file_rss()
    grown = sorted(((now.get(name, 0) - before.get(name, 0), name) for name in set(now) | set(before)), reverse=True)
    return ", ".join(f"{os.path.basename(name)} +{kb / 1024:.1f} MB" for kb, name in grown[:4] if kb >= 256) or "none"


class WalWatch:
    """The largest size the database's WAL reached since the last `take` (a WAL that
    can never be truncated under load grows by every write: gigabytes on the
    author's disk, and its index mapped in the process)."""

    def __init__(self):
        self.peak = 0
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                self.peak = max(self.peak, os.path.getsize(wal_path))
            except OSError:
                pass
            time.sleep(0.2)

    def take(self):
        peak, self.peak = self.peak, 0
        return f"{peak / 2**20:.0f} MB"


wal_watch = WalWatch()


class Sampler:
    """Peak RSS, sampled every 0.2 s while a phase runs."""

    def __init__(self):
        self.peak, self.running = 0.0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_mb())
            time.sleep(0.2)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def steady_rss(limit=180):
    """RSS once it has stayed within 1 MB for 5 s (the setup's digests done), or after `limit` seconds."""
    started, last, since = time.monotonic(), rss_mb(), time.monotonic()
    while time.monotonic() - started < limit and time.monotonic() - since < 5:
        time.sleep(1)
        now = rss_mb()
        if abs(now - last) > 1:
            last, since = now, time.monotonic()
    return rss_mb()


def cpu_seconds():
    """CPU time the backend has used so far (user and system, all threads)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


lowest_idle = [float("inf")]


def heap_pins(when):
    """With HEAP_PINS set: what keeps the heap's pages resident now."""
    if os.environ.get("HEAP_PINS"):
        walk = subprocess.run([sys.executable, "bench/support/heap_pins.py", str(pid)], capture_output=True, text=True)
        print(f"heap pins {when}:\n" + (walk.stdout + walk.stderr).rstrip())


def settle(label, baseline, seconds=60, baseline_anon=None, baseline_files=None):
    """RSS a minute after a load, when RSS came back within 10 % of idle (the
    lowest `baseline` of this run: a later phase starts from what an earlier
    one left), and until when the backend kept working (the digests of the
    last saves): the last second it used more than a tenth of a core. Watches for
    SETTLE_SECONDS (default: a minute) or until RSS is back and the backend
    has been quiet for 5 s."""
    limit = float(os.environ.get("SETTLE_SECONDS", seconds))
    lowest_idle[0] = idle = min(lowest_idle[0], baseline)
    started = time.monotonic()
    cpu_start = last_cpu = cpu_seconds()
    busy_until, back_at, at_minute, anon_back_at = 0.0, None, None, None
    now = rss_mb()
    while True:
        elapsed = time.monotonic() - started
        now = rss_mb()
        if back_at is None and now <= idle * 1.1:
            back_at = elapsed
        if anon_back_at is None and baseline_anon is not None and anon_mb() <= baseline_anon * 1.1 + 1:
            anon_back_at = elapsed
        if at_minute is None and elapsed >= seconds:
            at_minute, at_minute_parts = now, rss_parts()
            print(f"{label}: anonymous RSS a minute after: {heap_breakdown()}")
            if baseline_files is not None:
                print(f"{label}: mapped files grown since idle: {file_growth(baseline_files)}")
        if elapsed >= limit or ((back_at is not None or anon_back_at is not None) and elapsed - busy_until >= 5):
            break
        time.sleep(1)
        cpu = cpu_seconds()
        if cpu - last_cpu > 0.1:
            busy_until = time.monotonic() - started
        last_cpu = cpu
    elapsed = time.monotonic() - started
    shown = at_minute if at_minute is not None else now
    shown_parts = at_minute_parts if at_minute is not None else rss_parts()
    when = f"{seconds:.0f} s" if at_minute is not None else f"{elapsed:.0f} s"
    back = (f"within 10 % of idle ({idle:.0f} MB) after {back_at:.0f} s" if back_at is not None
            else f"not within 10 % of idle ({idle:.0f} MB) in {elapsed:.0f} s")
    print(f"{label}: RSS {shown:.0f} MB {when} after the load ({shown_parts}; idle before it: {baseline:.0f} MB); {back}; "
          f"busy until {busy_until:.0f} s after the load ({cpu_seconds() - cpu_start:.1f} CPU s)")
    if baseline_anon is not None:
        # Code a load ran for the first time stays mapped (the file part), which
        # the kernel drops when it needs the room; the anonymous part is the
        # process's own memory.
        print(f"{label}: anonymous RSS " + (f"back within 10 % + 1 MB of idle ({baseline_anon:.0f} MB) after {anon_back_at:.0f} s"
              if anon_back_at is not None else f"not back within 10 % + 1 MB of idle ({baseline_anon:.0f} MB) in {elapsed:.0f} s"))
    heap_pins(f"{label}, at the end of the watch")
    if elapsed > seconds + 1:
        print(f"{label}: RSS {rss_mb():.0f} MB at the end of the watch, {elapsed:.0f} s after the load ({rss_parts()}); "
              f"{heap_breakdown()}")


class Outcome(Exception):
    pass


class Client:
    """Plain HTTP/1.1 over one kept socket; every failure is named by what the socket did."""

    def __init__(self, timeout=60):
        self.timeout, self.sock, self.buffer = timeout, None, bytearray()
        self.idle = 0.0          # how long the kept socket lay unused before the last request
        self.last_answer = None

    def connect(self):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=self.timeout)
        self.buffer = bytearray()
        self.last_answer = None

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock = None

    def fill(self, stage):
        try:
            data = self.sock.recv(1 << 16)
        except ConnectionResetError:
            raise Outcome(f"reset {stage}")
        except socket.timeout:
            raise Outcome(f"timeout {stage}")
        if not data:
            raise Outcome(f"closed {stage}")
        self.buffer += data

    def request(self, method, path, body=None):
        if self.sock is None:
            self.connect()
        self.idle = time.monotonic() - self.last_answer if self.last_answer is not None else 0.0
        payload = json.dumps(body, ensure_ascii=False).encode() if body is not None else b""
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Vellumor-Token: {token}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n\r\n").encode()
        try:
            self.sock.sendall(head + payload)
        except (BrokenPipeError, ConnectionResetError):
            raise Outcome("reset while sending")
        while b"\r\n\r\n" not in self.buffer:
            self.fill("before an answer" if not self.buffer else "inside the answer head")
        head_end = self.buffer.index(b"\r\n\r\n")
        head_bytes = bytes(self.buffer[:head_end])
        del self.buffer[:head_end + 4]
        lines = head_bytes.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip() for line in lines[1:] if ":" in line}
        if fields.get("transfer-encoding") == "chunked":
            data = bytearray()
            while True:
                while b"\r\n" not in self.buffer:
                    self.fill("inside the answer")
                line_end = self.buffer.index(b"\r\n")
                size = int(bytes(self.buffer[:line_end]), 16)
                while len(self.buffer) < line_end + 2 + size + 2:
                    self.fill("inside the answer")
                data += self.buffer[line_end + 2:line_end + 2 + size]
                del self.buffer[:line_end + 2 + size + 2]
                if size == 0:
                    break
            data = bytes(data)
        else:
            length = int(fields.get("content-length", 0))
            while len(self.buffer) < length:
                self.fill("inside the answer")
            data = bytes(self.buffer[:length])
            del self.buffer[:length]
        if fields.get("connection", "").lower() == "close":
            self.close()
        self.last_answer = time.monotonic()
        return status, data


def call(client, method, path, body=None):
    try:
        return client.request(method, path, body)
    except Outcome:
        client.close()
        raise


def prepare_book(client, novel, chapters, text_of):
    status, answer = call(client, "POST", "/api/v1/novels/", {"novel_id": novel, "title": "压测" + novel, "author": "压测"})
    assert status == 201, (status, answer[:300])
    for number in range(1, chapters + 1):
        path = f"/api/v1/novels/{novel}/chapters"
        create = {"chapter_id": f"{novel}-c{number}", "number": number, "title": f"第{number}章",
                  "content": text_of(number)}
        status, answer = call(client, "POST", path, create)
        for retry in range(1, 6):
            if status == 201:
                break
            # Printed as it happens, with what the book reads back at once:
            # a setup that then fails still shows the answer that began it.
            stored_status, _ = call(client, "GET", f"{path}/{number}")
            listed_status, listed = call(client, "GET", path)
            listed_count = len(json.loads(listed)) if listed_status == 200 else None
            print(f"{time.strftime('%H:%M:%S')} setup create {novel}/{number} answered {status} "
                  f"{answer[:200].decode(errors='replace')}; read back {stored_status}, "
                  f"the list holds {listed_count} chapters", flush=True)
            if status != 503:
                break
            # The writer did not confirm the chapter in time (it may still
            # store it): the same create is sent again, as the answer asks,
            # and is answered as stored once it is.
            time.sleep(retry)
            status, answer = call(client, "POST", path, create)
        assert status == 201, (status, answer[:300])


def warm_up(novel, text):
    """Saves the book's first chapter once and waits until its digest is done
    (the backend used under a twentieth of a core for 3 s in a row, or 60 s)."""
    client = Client()
    status, answer = call(client, "PUT", f"/api/v1/novels/{novel}/chapters/1", {"content": text})
    assert status == 200, (status, answer[:300])
    client.close()
    time.sleep(float(os.environ.get("QUIET", 6)))
    started, quiet, last = time.monotonic(), 0, cpu_seconds()
    while quiet < 3 and time.monotonic() - started < 60:
        time.sleep(1)
        now = cpu_seconds()
        quiet = quiet + 1 if now - last < 0.05 else 0
        last = now


def mix_phase(label, list_share, prefix):
    body = "夜色沉沉，古镜在案上泛着幽光，他握紧了手中的剑。" * 250
    setup = Client()
    for index in range(clients):
        prepare_book(setup, f"{prefix}{index:03d}", mix_chapters, lambda number: f"第{number}章开篇。" + body)
    setup.close()
    time.sleep(float(os.environ.get("QUIET", 6)))  # the books' own first digests
    cold = steady_rss()
    cold_parts, cold_heap = rss_parts(), heap_breakdown()
    warm_up(f"{prefix}000", "第1章开篇（改）。" + body)
    print(f"{label}: idle before the first digest: RSS {cold:.0f} MB ({cold_parts}; {cold_heap})")
    baseline = steady_rss()
    baseline_anon = anon_mb()
    heap_pins(f"{label}, before the load")
    baseline_files = file_rss()
    print(f"{label}: idle before the load: RSS {baseline:.0f} MB ({rss_parts()}; {heap_breakdown()}); "
          f"largest WAL while the books were made: {wal_watch.take()}")
    lock = threading.Lock()
    totals = {"requests": 0, "list_reads": 0, "saves": 0}
    outcomes = {}
    unanswered_writes = {"applied": 0, "not applied": 0}
    events = []
    latencies = {"save": [], "list": []}

    def author(index):
        rng = random.Random(index)
        client = Client()
        novel = f"{prefix}{index:03d}"
        until = time.monotonic() + seconds
        seq = 0
        while time.monotonic() < until:
            seq += 1
            listing = rng.random() < list_share
            number = rng.randint(1, mix_chapters)
            text = f"键{novel}-{seq}：" + body
            method, path, payload = (("GET", "/api/v1/novels/", None) if listing else
                                     ("PUT", f"/api/v1/novels/{novel}/chapters/{number}", {"content": text}))
            try:
                began = time.monotonic()
                status, _ = call(client, method, path, payload)
                outcome = str(status)
                with lock:
                    latencies["list" if listing else "save"].append(time.monotonic() - began)
            except Outcome as error:
                outcome = str(error)
                with lock:
                    events.append(f"{time.strftime('%H:%M:%S')} {method} {path}: {outcome} "
                                  f"(kept socket idle {client.idle:.1f} s before it)")
                if method == "PUT":
                    try:
                        _, stored = call(client, "GET", f"/api/v1/novels/{novel}/chapters/{number}")
                        applied = json.loads(stored).get("content") == text
                    except Exception:
                        applied = None
                    with lock:
                        unanswered_writes["applied" if applied else "not applied"] += 1
            with lock:
                totals["requests"] += 1
                totals["list_reads" if listing else "saves"] += 1
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
        client.close()

    sampler = Sampler()
    threads = [threading.Thread(target=author, args=(index,)) for index in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    peak = sampler.stop()
    after = Sampler()  # the digests of the last saves run after the load
    time.sleep(float(os.environ.get("QUIET", 6)) + 4)
    peak = max(peak, after.stop())
    print(f"{label}: {clients} clients, {seconds:.0f} s: {totals['requests']} requests "
          f"({totals['saves']} saves, {totals['list_reads']} list reads)")
    print(f"{label}: outcomes {json.dumps(outcomes, ensure_ascii=False)}")
    print(f"{label}: unanswered saves {unanswered_writes['applied']} applied, "
          f"{unanswered_writes['not applied']} not applied")
    for kind, values in latencies.items():
        if values:
            values.sort()
            print(f"{label}: {kind} latency p50 {values[len(values) // 2] * 1000:.0f} ms, "
                  f"p99 {values[int(len(values) * 0.99)] * 1000:.0f} ms")
    for line in events[:10]:
        print("  socket:", line)
    _, listing = call(Client(), "GET", "/api/v1/novels/")
    print(f"{label}: book list {len(listing) / 2**20:.2f} MB for {len(json.loads(listing))} books")
    print(f"{label}: RSS peak {peak:.0f} MB (budget 80 MB), now {rss_mb():.0f} MB; largest WAL during the load: {wal_watch.take()}")
    settle(label, baseline, baseline_anon=baseline_anon, baseline_files=baseline_files)


STALLED_PATHS = {
    "record": "/api/v1/novels/longbook",
    "chapters": "/api/v1/novels/longbook/chapters",
    "epub": "/api/v1/export/novel/longbook?format=epub",
    "docx": "/api/v1/export/novel/longbook?format=docx",
    "pdf": "/api/v1/export/novel/longbook?format=pdf",
}


def stall(target):
    """STALLED clients ask for one answer and read nothing but its head."""
    before = rss_mb()
    sampler = Sampler()
    request = (f"GET {STALLED_PATHS[target]} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"X-Vellumor-Token: {token}\r\n\r\n").encode()
    sockets = []
    for _ in range(stalled):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.connect(("127.0.0.1", port))
        sock.sendall(request)
        sock.setblocking(False)
        sockets.append(sock)
    heads = {}
    limit = time.monotonic() + (export_hold if target in ("epub", "docx", "pdf") else hold)
    started = time.monotonic()
    while time.monotonic() < limit and len(heads) < len(sockets):
        for index, sock in enumerate(sockets):
            if index in heads:
                continue
            try:
                # Only the status line and a little of the head: the rest
                # stays unread in the socket, as a stalled reader leaves it.
                first = sock.recv(64, socket.MSG_PEEK)
            except BlockingIOError:
                continue
            except OSError:
                heads[index] = "closed"
                continue
            if first:
                heads[index] = first.split(b"\r\n", 1)[0].decode("latin-1")
        time.sleep(0.2)
    waited = time.monotonic() - started
    if target not in ("epub", "docx", "pdf"):
        time.sleep(max(0.0, hold - waited))
    peak = sampler.stop()
    held = rss_mb()
    for sock in sockets:
        sock.close()
    statuses = {}
    for line in heads.values():
        statuses[line] = statuses.get(line, 0) + 1
    print(f"stalled {target}: {stalled} clients, {len(heads)} answered within {waited:.0f} s "
          f"{json.dumps(statuses)}: RSS before {before:.0f} MB, peak {peak:.0f} MB (budget 150 MB), "
          f"{held:.0f} MB at the end of the hold")
    settle(f"stalled {target}", before)


def stalled_phase():
    chapter = ("长夜漫漫，山河寂寂，灯下一人独坐。" * 6000)[:100000]
    client = Client(timeout=300)
    prepare_book(client, "longbook", long_chapters, lambda number: chapter)
    client.close()
    print(f"stalled: book of {long_chapters} chapters, {long_chapters * len(chapter.encode()) / 2**20:.1f} MB of text; "
          f"RSS before {rss_mb():.0f} MB")
    for target in targets:
        stall(target)
    started = time.monotonic()
    status, record = call(Client(timeout=120), "GET", "/api/v1/novels/longbook")
    whole = json.loads(record)
    print(f"stalled: a full read afterwards: status {status}, {len(record) / 2**20:.1f} MB, "
          f"{len(whole['chapters'])} chapters, {time.monotonic() - started:.1f} s; RSS now {rss_mb():.0f} MB")


print(f"started: RSS {rss_mb():.0f} MB ({rss_parts()})")
if "mix" in phases:
    mix_phase("mix", 0.04, "mix")
if "mix_nolist" in phases:
    mix_phase("mix_nolist", 0.0, "nolist")
if "stalled" in phases:
    stalled_phase()
PY
