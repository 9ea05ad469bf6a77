#!/usr/bin/env bash
# The CPU the real backend spends on a backlog of after-save digests: BOOKS
# books (default 20) of CHAPTERS chapters (default 25, about 19 KB of text
# each) are created, every chapter is saved once more, and the digests of
# those saves run with the example model (no model is set up) after a quiet
# interval of QUIET seconds (default 1). Prints the CPU seconds until the
# backend is idle again, per chapter, and the anonymous memory before and
# after; HOLD seconds (default 0) later, the anonymous memory again. The
# setup's own CPU is shown apart. Asserts nothing.
#
#   bench/digest_backlog.sh [build-dir]     (default: build)
#   BIN=/path/to/vellumor-backend bench/digest_backlog.sh   (another binary, to compare builds)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-${BUILD_DIR:-build}}
binary=${BIN:-$build_dir/bin/vellumor-backend}
[[ -x "$binary" ]] || { echo "digest_backlog: $binary not found; build first" >&2; exit 2; }

work=$(mktemp -d)
backend_pid=""
trap 'if [[ -n "$backend_pid" ]]; then kill "$backend_pid" 2>/dev/null; wait "$backend_pid" 2>/dev/null; fi; rm -rf "$work"' EXIT
source bench/support/backend.bash
export CHAPTER_AFTERMATH_QUIET_SECONDS=${QUIET:-1}
start_backend digest_backlog "$binary"

python3 - "$port" "$backend_pid" <<'PY'
import http.client, json, os, sys, time

port, pid = int(sys.argv[1]), int(sys.argv[2])
token = os.environ["VELLUMOR_API_TOKEN"]
books, chapters = int(os.environ.get("BOOKS", 20)), int(os.environ.get("CHAPTERS", 25))


def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def anon_mb():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    return 0.0


connection = http.client.HTTPConnection("127.0.0.1", port)


def call(method, path, body):
    connection.request(method, path, body=json.dumps(body, ensure_ascii=False).encode(),
                       headers={"X-Vellumor-Token": token, "Content-Type": "application/json"})
    answer = connection.getresponse()
    return answer.status, answer.read()


body = "夜色沉沉，古镜在案上泛着幽光，他握紧了手中的剑。" * 250
anon_before, started, cpu_start = anon_mb(), time.monotonic(), cpu_seconds()
for book in range(books):
    novel = f"backlog{book:03d}"
    status, answer = call("POST", "/api/v1/novels/", {"novel_id": novel, "title": "积压" + novel, "author": "压测"})
    assert status == 201, (status, answer[:300])
    for number in range(1, chapters + 1):
        status, answer = call("POST", f"/api/v1/novels/{novel}/chapters",
                              {"chapter_id": f"{novel}-c{number}", "number": number, "title": f"第{number}章",
                               "content": f"第{number}章。" + body})
        assert status == 201, (status, answer[:300])
    for number in range(1, chapters + 1):
        status, answer = call("PUT", f"/api/v1/novels/{novel}/chapters/{number}", {"content": f"第{number}章改。" + body})
        assert status == 200, (status, answer[:300])
setup_cpu, setup_seconds = cpu_seconds() - cpu_start, time.monotonic() - started

# Idle once four seconds in a row used (almost) no CPU.
last, quiet = cpu_seconds(), 0
while quiet < 4:
    time.sleep(1)
    now = cpu_seconds()
    quiet = quiet + 1 if now - last < 0.05 else 0
    last = now
total = cpu_seconds() - cpu_start
digested = books * chapters
print(f"digest_backlog: {digested} chapters saved in {setup_seconds:.1f} s ({setup_cpu:.1f} CPU s); idle again "
      f"{time.monotonic() - started - 4:.1f} s after the first save; {total:.1f} CPU s in all, "
      f"{1000 * (total - setup_cpu) / digested:.1f} CPU ms a digest beside the saves; "
      f"anonymous RSS {anon_before:.1f} MB before, {anon_mb():.1f} MB after", flush=True)
hold = float(os.environ.get("HOLD", 0))
if hold > 0:
    time.sleep(hold)
    print(f"digest_backlog: anonymous RSS {anon_mb():.1f} MB {hold:.0f} s later")
PY
