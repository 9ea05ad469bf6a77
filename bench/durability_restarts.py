#!/usr/bin/env python3
"""Durability check of the real backend across stops and restarts.

CLIENTS concurrent clients (default 24) create a book each and keep adding
and rewriting chapters through the HTTP API; after a random 1.5-5 s the
backend is stopped in the chosen way (term, int, shutdown, kill9, or mix for
a random one per round) while they write, then started again on the same
data folder. Every write answered with success must be there (a write that
got no answer may or may not be), chapter numbers must have no gaps, the
database must pass `PRAGMA integrity_check`, and a graceful stop must end
within 40 s. Exits 1 when anything is wrong.

    bench/durability_restarts.py build/bin/vellumor-backend mix 6
"""
import re, http.client, json, os, random, signal, sqlite3, subprocess, sys, threading, time, socket

BIN = sys.argv[1]
MODE = sys.argv[2]          # term|int|shutdown|kill9
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
CLIENTS = int(os.environ.get("CLIENTS", "24"))
WORK = __import__("tempfile").mkdtemp(prefix="vellumor-durability-")
DATA = os.path.join(WORK, "data")
os.environ["VELLUMOR_PROD_DATA_DIR"] = DATA
# Every route but /health wants the backend's API token.
TOKEN = os.urandom(32).hex()
os.environ["VELLUMOR_API_TOKEN"] = TOKEN
procs = []
failures = []

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def start():
    port = free_port()
    log = open(os.path.join(WORK, "backend.out"), "ab")
    p = subprocess.Popen([BIN, str(port)], stdout=log, stderr=subprocess.STDOUT, cwd=WORK)
    procs.append(p)
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2); c.request("GET", "/health")
            if c.getresponse().status == 200: return p, port
        except Exception: pass
        if p.poll() is not None: raise SystemExit(f"backend exited {p.returncode} at start")
        time.sleep(0.1)
    raise SystemExit("backend never healthy")

def req(conn, method, path, body=None):
    conn.request(method, path, json.dumps(body) if body is not None else None,
                 {"Content-Type": "application/json", "X-Vellumor-Token": TOKEN})
    r = conn.getresponse(); data = r.read()
    return r.status, data

acked = {}   # (novel, number) -> content ; novels set
acked_novels = set()
tried = {}
lock = threading.Lock()
stop_flag = threading.Event()

def client(port, cid, rnd):
    novel = f"n{cid}"
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        if novel not in acked_novels:
            st, _ = req(conn, "POST", "/api/v1/novels/", {"novel_id": novel, "title": f"书{cid}", "author": "测"})
            if st in (201, 409):
                if st == 201:
                    with lock: acked_novels.add(novel)
            else:
                return
            if st == 409:
                with lock: acked_novels.add(novel)
        n = max([k[1] for k in acked if k[0] == novel] or [0])
        while not stop_flag.is_set():
            if random.random() < 0.35 and n > 0:
                num = random.randint(1, n)
                text = f"修改{rnd}-{cid}-{num}-{random.random()}" * 20
                with lock: tried.setdefault((novel, num), []).append(text)
                st, body = req(conn, "PUT", f"/api/v1/novels/{novel}/chapters/{num}", {"content": text})
                if st == 200:
                    with lock: acked[(novel, num)] = text; tried[(novel, num)] = []
                elif st >= 500: print("PUT", st, body[:200], flush=True)
            else:
                num = n + 1
                text = f"第{num}章 {rnd}-{cid} " * 30
                with lock: tried.setdefault((novel, num), []).append(text)
                st, body = req(conn, "POST", f"/api/v1/novels/{novel}/chapters",
                               {"chapter_id": f"{novel}-c{num}", "number": num, "title": f"第{num}章", "content": text})
                if st == 201:
                    with lock: acked[(novel, num)] = text; tried[(novel, num)] = []
                    n = num
                elif st in (409, 400) or (st == 404 and b"must be" in body):
                    m = re.search(rb"must be (\d+)", body)
                    if m: n = int(m.group(1)) - 1; continue
                    n = num  # landed earlier without answer
                else:
                    print("POST", st, body[:200], flush=True); time.sleep(0.05)
    except Exception:
        pass  # the backend went away mid-request: the write is unanswered, not acknowledged

def stop(p, port, mode):
    t0 = time.time()
    if mode == "term": p.send_signal(signal.SIGTERM)
    elif mode == "int": p.send_signal(signal.SIGINT)
    elif mode == "kill9": p.kill()
    elif mode == "shutdown":
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10); c.request("POST", "/internal/shutdown", headers={"X-Vellumor-Token": TOKEN}); r = c.getresponse(); print("shutdown answered", r.status, r.read()[:100])
        except Exception as e: print("shutdown request:", e)
    try:
        rc = p.wait(timeout=40)
    except subprocess.TimeoutExpired:
        print("HANG at stop", mode); failures.append("hang at stop"); p.kill(); rc = p.wait()
    print(f"stop {mode}: rc={rc} in {time.time()-t0:.2f}s", flush=True)
    return rc

def verify(port):
    db = os.path.join(DATA, [f for f in os.listdir(DATA) if f.endswith(".db")][0]) if any(f.endswith(".db") for f in os.listdir(DATA)) else None
    problems = []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for novel in sorted(acked_novels):
        st, body = req(conn, "GET", f"/api/v1/novels/{novel}/chapters")
        if st != 200: problems.append(f"{novel}: list {st}"); continue
        chs = {c["number"]: c for c in json.loads(body)}
        nums = sorted(chs)
        if nums != list(range(1, len(nums) + 1)): problems.append(f"{novel}: numbers gap {nums[:5]}..")
        for (nv, num), text in acked.items():
            if nv != novel: continue
            if num not in chs: problems.append(f"LOST {novel}/{num}")
            elif chs[num].get("content") != text and chs[num].get("content") not in tried.get((nv, num), []):
                problems.append(f"STALE {novel}/{num}: {chs[num].get('content','')[:30]!r} != {text[:30]!r}")
    return problems, db

def dbcheck(db):
    out = subprocess.run(["sqlite3", db, "PRAGMA integrity_check; PRAGMA foreign_key_check;"], capture_output=True, text=True)
    return out.stdout.strip(), out.stderr.strip()

try:
    print("DATA", DATA)
    for rnd in range(ROUNDS):
        p, port = start()
        stop_flag.clear()
        ts = [threading.Thread(target=client, args=(port, c, rnd)) for c in range(CLIENTS)]
        for t in ts: t.start()
        time.sleep(random.uniform(1.5, 5.0))
        mode = MODE if MODE != "mix" else random.choice(["term", "int", "shutdown", "kill9"])
        # stop while clients still write
        rc = stop(p, port, mode)
        stop_flag.set()
        for t in ts: t.join(timeout=70)
        p2, port2 = start()
        probs, db = verify(port2)
        print(f"round {rnd} mode={mode} rc={rc}: novels={len(acked_novels)} acked_chapters={len(acked)} problems={len(probs)}")
        for x in probs[:15]: print("  ", x)
        failures.extend(probs)
        rc2 = stop(p2, port2, "term")
        if db:
            integrity = dbcheck(db)
            print("  integrity:", integrity)
            if integrity[0].splitlines()[:1] != ["ok"]: failures.append("integrity: " + integrity[0][:200])
        if os.path.exists(os.path.join(DATA, "persistence_spill.jsonl")): print("  spill file present after clean stop")
        if rc not in (0, -9): failures.append(f"stop {mode} exited {rc}")
finally:
    for p in procs:
        if p.poll() is None: p.kill(); p.wait()
    __import__("shutil").rmtree(WORK, ignore_errors=True)
print("durability: " + ("ok" if not failures else f"{len(failures)} problems"))
sys.exit(1 if failures else 0)
