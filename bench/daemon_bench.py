#!/usr/bin/env python3
"""The daemon's own benchmarks: mivod against devcloud on loopback, each
figure beside a reference measured in the same run.

    daemon_bench.py run --build DIR --work DIR --out results.json [--sizes 1000,10000,100000]
    daemon_bench.py report --results results.json [--results more.json] --report report.md --plot plot.png [--gbench DIR]

`run` measures, for every size of tree (files of 4 KiB, 100 per folder):
  - first sync up: mivod uploading the tree, and the reference client
    (bench/ref_sync_client, libcurl straight to devcloud) uploading the same
    tree with as many transfers at a time as mivod has workers (-t; 1 by
    default, as in mivod), each to an empty devcloud of its own: devcloud
    answers an upload whose content it already holds markedly slower, so
    the second of two uploaders sharing one would be timed against a slower
    service than the first;
  - first sync down: mivod downloading the reference's upload into an empty
    folder, and the reference client downloading it;
    at every size both first syncs are run `--pairs` times (3), each run
    beside a run of the reference, and the pair of median ratio is the
    figure, every pair kept;
  - start with the tree synced: from the sync command of a daemon signed in
    with its stored token to "ListenFSEv OK!" (scan and reconcile) and
    "ListenRFSEv OK!", against `find -printf '%i %s %T@\\n'` over the tree:
    the median of three full restarts against find's median of three warm
    runs, every sample kept;
  - resident memory after that start, and at the largest size the idle CPU
    over a window and the time from a local change to its finished upload;
  - at the reference size (10,000 files) `rclone copy` of the tree to a
    local `rclone serve webdav`.
Results are written to the JSON file after every step, so an interrupted
run still reports what it measured. Every wait has a deadline.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import statistics
import string
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

MAGIC = 0x56789AEF  # the frame magic (a positive signed 32-bit integer)
FILE_SIZE = 4096
PER_FOLDER = 100
WORKERS = 1  # transfers at a time: mivod's default (-t 1), also for the reference
START_RUNS = 3  # full restarts per size for the start figure (its median)
CLK_TCK = os.sysconf("SC_CLK_TCK")
# How often the end of a first sync is looked for: the reference client times
# itself, so what this adds to mivod's time must stay small against 1k files.
POLL = 0.01


class BenchError(Exception):
    pass


def now():
    return time.monotonic()


def wait_for(cond, deadline_s, what, period=0.05):
    end = now() + deadline_s
    while True:
        v = cond()
        if v:
            return v
        if now() > end:
            raise BenchError(f"timed out after {deadline_s:.0f} s waiting for {what}")
        time.sleep(period)


def load_average():
    return os.getloadavg()[0]


# ---------------------------------------------------------------- trees

def make_tree(root, n, seed):
    """n files of 4 KiB with distinct content, 100 per folder."""
    rng = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    for i in range(n):
        d = os.path.join(root, f"d{i // PER_FOLDER:04d}")
        if i % PER_FOLDER == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i % PER_FOLDER:03d}.bin"), "wb") as f:
            f.write(rng.randbytes(FILE_SIZE))


def count_files(root):
    n = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            if not name.startswith("."):
                n += 1
    return n


def newest_change(root):
    """The latest status-change time (ns, wall clock) of the files counted by count_files: a
    file's rename into place sets it."""
    t = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            if not name.startswith("."):
                t = max(t, os.lstat(os.path.join(dirpath, name)).st_ctime_ns)
    return t


def copy_tree(src, dst):
    subprocess.run(["cp", "-a", src, dst], check=True)


# ---------------------------------------------------------------- devcloud

class DevCloud:
    def __init__(self, binary, data_dir, users):
        self.data_dir = data_dir
        args = [binary, "-p", "0", "-d", data_dir, "-q"]
        for u, p in users:
            args += ["-u", f"{u}:{p}"]
        self.log = open(data_dir + ".out", "w+")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)

        def serving():
            self.log.seek(0)
            for line in self.log.read().splitlines():
                if line.startswith("devcloud serving "):
                    return line.split()[2]
            if self.proc.poll() is not None:
                raise BenchError("devcloud ended at start")
            return None

        self.url = wait_for(serving, 30, "devcloud to serve")
        self.port = int(self.url.rsplit(":", 1)[1])

    def post(self, url, form=None, token=None):
        data = urllib.parse.urlencode(form).encode() if form is not None else b""
        req = urllib.request.Request(url, data=data, method="POST")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def used(self, user, password):
        """Bytes held by the user (the sum of its live files)."""
        if not hasattr(self, "_tokens"):
            self._tokens = {}
        if user not in self._tokens:
            acct = self.post(self.url + "/connect", {"agent": "bench"})["account"]
            tok = self.post(acct + "/oauth2/token", {"grant_type": "password", "username": user,
                                                    "password": password, "device_id": "0" * 28,
                                                    "client_id": "bench"})["access_token"]
            self._tokens[user] = tok
        tok = self._tokens[user]
        return self.post(self.url + "/fs/info", {}, tok)["used"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


# ---------------------------------------------------------------- mivod

def read_frame(sock):
    head = recv_all(sock, 12)
    if head is None:
        return None
    magic, code, n = struct.unpack("<iii", head)
    if magic != MAGIC:
        raise BenchError("bad frame from mivod")
    body = recv_all(sock, n) if n else b""
    return code, body


def recv_all(sock, n):
    buf = b""
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            return None
        buf += part
    return buf


class Mivod:
    """mivod in a private HOME and runtime folder, driven over its socket."""

    def __init__(self, binary, root, port, name):
        self.binary, self.port = binary, port
        self.home = os.path.join(root, name + "-home")
        self.runtime = os.path.join(root, name + "-run")
        for d in (self.home, self.runtime):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o700)
        self.sock_path = os.path.join(self.runtime, "mivo.engine")
        self.log_code = "".join(random.choice(string.ascii_lowercase) for _ in range(29))
        self.proc = None
        self.out = None
        self.subs = []

    def start(self):
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime,
                   MIVO_LOG_ACCESS_CODE=self.log_code)
        self.out = open(os.path.join(self.home, "..", os.path.basename(self.home) + ".out"), "a")
        self.proc = subprocess.Popen([self.binary, "-h", "127.0.0.1", "-p", str(self.port),
                                      "-t", str(WORKERS)],
                                     env=env, stdout=self.out, stderr=subprocess.STDOUT)
        self.t_spawn = now()

        def up():
            if self.proc.poll() is not None:
                raise BenchError(f"mivod ended at start ({self.proc.returncode})")
            if not os.path.exists(self.sock_path):
                return False
            try:
                s = self.dial()
                s.close()
                return True
            except OSError:
                return False

        wait_for(up, 30, "mivod's socket", period=0.005)
        self.ctl = self.dial()

    def dial(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.sock_path)
        return s

    def call(self, code, body=None, sock=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        s = sock or self.ctl
        s.sendall(struct.pack("<iii", MAGIC, code, len(data)) + data)
        r = read_frame(s)
        if r is None:
            raise BenchError(f"mivod closed the connection on 0x{code:x}")
        status, reply = r
        try:
            return status, json.loads(reply) if reply else None
        except ValueError:
            return status, reply

    def state(self):
        status, body = self.call(0x1003)
        return body.get("state") if status == 200 and isinstance(body, dict) else None

    def subscribe(self, mask, log=False):
        """Starts a reader thread; returns its list of (time, code, body)."""
        s = self.dial()
        req = {"evts": mask}
        if log:
            req["code"] = self.log_code
        status, _ = self.call(0x80FF, req, sock=s)
        if status != 200:
            raise BenchError(f"subscription refused: {status}")
        events = []
        cond = threading.Condition()

        def pump():
            while True:
                try:
                    r = read_frame(s)
                except OSError:
                    r = None
                if r is None:
                    break
                with cond:
                    events.append((now(), r[0], r[1]))
                    cond.notify_all()

        t = threading.Thread(target=pump, daemon=True)
        t.start()
        self.subs.append(s)
        return events, cond

    def pid(self):
        return self.proc.pid

    def status(self):
        out = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM"):
                    out[k] = int(v.split()[0]) * 1024
        return out

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def stop(self):
        for s in self.subs:
            try:
                s.close()
            except OSError:
                pass
        self.subs = []
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.out:
            self.out.close()
            self.out = None


class Sampler:
    """Samples a process's resident size and CPU time every period."""

    def __init__(self, daemon, period=0.25):
        self.d, self.period = daemon, period
        self.samples = []
        self._stop = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self._stop.wait(self.period):
            try:
                self.samples.append((now(), self.d.status().get("VmRSS", 0), self.d.cpu_seconds()))
            except (OSError, ValueError):
                return

    def stop(self):
        self._stop.set()
        self.t.join()
        return max((s[1] for s in self.samples), default=0)


# ---------------------------------------------------------------- steps

class Bench:
    def __init__(self, args):
        self.a = args
        self.build = os.path.abspath(args.build)
        self.work = os.path.abspath(args.work)
        self.mivod = os.path.join(self.build, "daemon", "mivod")
        self.devcloud = os.path.join(self.build, "devcloud", "devcloud")
        self.ref = os.path.join(self.build, "bench", "ref_sync_client")
        self.results = {"started": time.strftime("%Y-%m-%d %H:%M"), "cores": os.cpu_count(),
                        "workers": WORKERS,
                        "sizes": {}, "notes": []}
        self.per_file_deadline = args.per_file_deadline

    def save(self):
        tmp = self.a.out + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.results, f, indent=1)
        os.replace(tmp, self.a.out)

    def record(self, size, key, value):
        self.results["sizes"].setdefault(str(size), {})[key] = value
        self.save()
        print(f"  [{size}] {key}: {json.dumps(value)}", flush=True)

    def deadline(self, n):
        return 120 + n * self.per_file_deadline

    def run_ref(self, cloud, user, pw, mode, folder):
        t0 = now()
        p = subprocess.run([self.ref, cloud.url, user, pw, mode, folder, str(WORKERS)],
                           capture_output=True, text=True, timeout=self.deadline(0) * 10)
        t = now() - t0
        if p.returncode != 0:
            raise BenchError("reference client: " + p.stderr.strip())
        out = json.loads(p.stdout)
        out["wall"] = t
        return out

    def login_and_sync(self, d, user, pw, folder):
        status, body = d.call(1, {"userName": user, "password": pw, "deviceName": "bench"})
        if status != 200:
            raise BenchError(f"login: {status} {body}")
        t0 = now()
        status, body = d.call(0x1008, {"remote": "/", "local": folder})
        if status != 200:
            raise BenchError(f"sync: {status} {body}")
        return t0

    def record_pair(self, n, key, samples, res):
        """Adds a first sync's sample; the row is the sample of median ratio, with every pair beside it."""
        samples.append(res)
        row = dict(sorted(samples, key=lambda x: x["ratio"])[(len(samples) - 1) // 2])
        if len(samples) > 1:
            row["pairs"] = [{k: x[k] for k in ("mivod_s", "ref_s", "ratio")} for x in samples]
        self.record(n, key, row)

    def first_sync_up(self, n, src, samples):
        """The reference's upload and mivod's, each to a devcloud of its own.

        Returns the reference's devcloud (holding its upload, for the
        download step) and mivod's (for the steps that restart mivod)."""
        base = os.path.join(self.work, f"up-{n}")
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        ref_cloud = DevCloud(self.devcloud, os.path.join(base, "ref-cloud"), [("ref", "pw")])
        cloud = None
        try:
            ref = self.run_ref(ref_cloud, "ref", "pw", "up", src)
            cloud = DevCloud(self.devcloud, os.path.join(base, "cloud"), [("mv", "pw")])
            folder = os.path.join(base, "sync")
            copy_tree(src, folder)
            d = Mivod(self.mivod, base, cloud.port, "mivod")
            d.start()
            sampler = Sampler(d)
            try:
                load0 = load_average()
                cpu0 = d.cpu_seconds()
                t0 = self.login_and_sync(d, "mv", "pw", folder)
                want = n * FILE_SIZE

                def done():
                    if d.proc.poll() is not None:
                        raise BenchError(f"mivod ended ({d.proc.returncode})")
                    # The daemon's state first: asking devcloud costs it a request.
                    return d.state() == 0 and cloud.used("mv", "pw") >= want

                wait_for(done, self.deadline(n), f"mivod to upload {n} files", period=POLL)
                t = now() - t0
                peak = sampler.stop()
                res = {"mivod_s": t, "ref_s": ref["seconds"], "ratio": t / ref["seconds"],
                       "mivod_cpu_s": d.cpu_seconds() - cpu0, "mivod_peak_rss": peak,
                       "load": [load0, load_average()]}
                self.record_pair(n, "first_sync_up", samples, res)
            finally:
                sampler.stop()
                d.stop()
            return base, ref_cloud, cloud, d, folder
        except BaseException:
            ref_cloud.stop()
            if cloud:
                cloud.stop()
            raise

    def first_sync_down(self, n, cloud, base, samples):
        """mivod and the reference each download the tree the reference uploaded."""
        ref_dir = os.path.join(base, "ref-down")
        ref = self.run_ref(cloud, "ref", "pw", "down", ref_dir)
        shutil.rmtree(ref_dir, ignore_errors=True)
        folder = os.path.join(base, "down")
        os.makedirs(folder)
        d = Mivod(self.mivod, base, cloud.port, "mivod-down")
        d.start()
        sampler = Sampler(d)
        try:
            load0 = load_average()
            cpu0 = d.cpu_seconds()
            t0 = self.login_and_sync(d, "ref", "pw", folder)
            wall0 = time.time_ns() - round((now() - t0) * 1e9)  # t0 on the wall clock
            last = [0.0]

            def done():
                if d.proc.poll() is not None:
                    raise BenchError(f"mivod ended ({d.proc.returncode})")
                # Counting walks the tree: only when idle, or every 2 s.
                if d.state() != 0 and now() - last[0] < 2:
                    return False
                last[0] = now()
                return count_files(folder) >= n

            wait_for(done, self.deadline(n), f"mivod to download {n} files", period=POLL)
            seen = now() - t0
            # The tree is counted only every 2 s while mivod is busy: the
            # download ended when its last file was put in place, as the
            # reference's clock stops after its last file is written.
            t = min(seen, max(0, newest_change(folder) - wall0) / 1e9)
            peak = sampler.stop()
            self.record_pair(n, "first_sync_down", samples,
                             {"mivod_s": t, "seen_s": seen, "ref_s": ref["seconds"], "ratio": t / ref["seconds"],
                              "mivod_cpu_s": d.cpu_seconds() - cpu0, "mivod_peak_rss": peak,
                              "load": [load0, load_average()]})
        finally:
            sampler.stop()
            d.stop()
            shutil.rmtree(folder, ignore_errors=True)

    def find_reference(self, folder):
        """find's median over three warm runs, and every run's time (the first warms the cache)."""
        times = []
        for _ in range(4):
            t0 = now()
            subprocess.run(["find", folder, "-printf", "%i %s %T@\\n"], stdout=subprocess.DEVNULL,
                           check=True)
            times.append(now() - t0)
        return statistics.median(times[1:]), times

    def start_synced(self, n, base, cloud, d, folder, largest):
        """Restarts the daemon of the first sync up with its folder synced, START_RUNS times.

        Each start is a full restart of the process. The tree is warm for
        every start, as it is for find's three counted runs (its first run
        warmed it): the figure is the median of the starts, against find's
        median, and every sample of both is kept."""
        ref, ref_samples = self.find_reference(folder)
        samples = []
        for k in range(START_RUNS):
            keep = largest and k == START_RUNS - 1
            samples.append(self.start_once(n, d, folder, ref, keep))
            if keep:
                try:
                    self.idle_and_memory(n, d)
                    self.change_latency(n, d, folder)
                finally:
                    d.stop()
        mid = sorted(samples, key=lambda x: x["mivod_s"])[len(samples) // 2]
        res = dict(mid, samples=samples, find_samples=ref_samples)
        self.record(n, "start", res)

    def start_once(self, n, d, folder, ref, keep):
        """One start from the sync command to "ListenFSEv OK!"; the daemon stays up when `keep`."""
        # Forget the stored folder, so that the start of the folder is the
        # sync command's, timed from the command on.
        db = os.path.join(d.home, ".mivo", "mivod.db")
        with sqlite3.connect(db) as c:
            c.execute("DELETE FROM kv WHERE k = 'sd'")
        d.start()
        up = False
        try:
            wait_for(lambda: d.state() == 5, 60, "mivod to sign in with its stored token")
            logs, cond = d.subscribe(0x40000000, log=True)
            d.reset_peak()
            load0 = load_average()
            cpu0 = d.cpu_seconds()
            t0 = now()
            status, body = d.call(0x1008, {"remote": "/", "local": folder})
            if status != 200:
                raise BenchError(f"sync: {status} {body}")

            def seen(text):
                with cond:
                    for t, code, b in logs:
                        if code == 0x8FFF:
                            raise BenchError("log lines were dropped")
                        if text.encode() in b:
                            return t
                return None

            t_fs = wait_for(lambda: seen("ListenFSEv OK!"), self.deadline(n) / 4, "ListenFSEv OK!")
            t_rfs = wait_for(lambda: seen("ListenRFSEv OK!"), 120, "ListenRFSEv OK!")
            cpu = d.cpu_seconds() - cpu0
            st = d.status()
            # The daemon's log of the start, each line with its time from the command.
            with cond, open(os.path.join(self.work, f"start-{n}.log"), "w") as f:
                for t, code, b in logs:
                    f.write(f"{t - t0:9.3f} {b.decode(errors='replace').rstrip()}\n")
            up = keep
            return {"mivod_s": t_fs - t0, "mivod_listening_s": t_rfs - t0, "find_s": ref,
                    "ratio": (t_fs - t0) / ref, "mivod_cpu_s": cpu, "rss": st.get("VmRSS"),
                    "peak_rss": st.get("VmHWM"), "load": [load0, load_average()]}
        finally:
            if not up:
                d.stop()

    def idle_and_memory(self, n, d):
        # Let the start settle: wait until no CPU is spent for a second.
        last = [d.cpu_seconds()]

        def quiet():
            time.sleep(1)
            c = d.cpu_seconds()
            q = c - last[0] < 0.02
            last[0] = c
            return q

        wait_for(quiet, 120, "mivod to go idle", period=0)
        rss = d.status()["VmRSS"]
        load0 = load_average()
        c0, t0 = d.cpu_seconds(), now()
        end = t0 + self.a.idle_seconds
        while now() < end:
            time.sleep(min(1.0, end - now()))
            if d.proc.poll() is not None:
                raise BenchError("mivod ended while idle")
        pct = (d.cpu_seconds() - c0) / (now() - t0) * 100
        self.record(n, "idle", {"cpu_percent": pct, "seconds": self.a.idle_seconds,
                                "rss": rss, "rss_after": d.status()["VmRSS"],
                                "load": [load0, load_average()]})

    def change_latency(self, n, d, folder):
        events, cond = d.subscribe(0x200 | 0x400)
        lat_dir = os.path.join(folder, "latency")
        os.makedirs(lat_dir, exist_ok=True)

        def finished(name, since):
            with cond:
                for t, code, b in events:
                    if t < since or code != 0x200:
                        continue
                    try:
                        e = json.loads(b)
                    except ValueError:
                        continue
                    if e.get("type") == 17 and e.get("path", "").endswith(name) and e.get("code") == 2:
                        return t
            return None

        samples = []
        rng = random.Random(7)
        existing = sorted(os.listdir(os.path.join(folder, "d0000")))[:self.a.changes // 2]
        for i in range(self.a.changes):
            if i % 2 == 0:
                name = f"latency/new{i:03d}.bin"
            else:
                name = "d0000/" + existing[i // 2 % len(existing)]
            t0 = now()
            with open(os.path.join(folder, name), "wb") as f:
                f.write(rng.randbytes(FILE_SIZE))
            t = wait_for(lambda: finished(name, t0), 60, f"upload of {name}")
            samples.append(t - t0)
        samples.sort()
        p95 = samples[min(len(samples) - 1, int(round(0.95 * len(samples))) - 1)]
        self.record(n, "change_latency", {"samples": samples, "p95_s": p95,
                                          "median_s": statistics.median(samples),
                                          "load": load_average()})

    def rclone(self, n, src):
        if not shutil.which("rclone"):
            self.results["notes"].append("rclone not installed: its reference is left out")
            return
        base = os.path.join(self.work, f"rclone-{n}")
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(os.path.join(base, "served"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        log = open(os.path.join(base, "serve.out"), "w")
        serve = subprocess.Popen(["rclone", "serve", "webdav", "--addr", f"127.0.0.1:{port}",
                                  os.path.join(base, "served")], stdout=log, stderr=subprocess.STDOUT)
        try:
            def listening():
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    return False

            wait_for(listening, 30, "rclone serve webdav")
            t0 = now()
            p = subprocess.run(["rclone", "copy", src, ":webdav:", "--webdav-url",
                                f"http://127.0.0.1:{port}"], capture_output=True, text=True,
                               timeout=self.deadline(n))
            t = now() - t0
            if p.returncode != 0:
                raise BenchError("rclone copy: " + p.stderr.strip()[-500:])
            self.record(n, "rclone_copy", {"seconds": t, "files": count_files(os.path.join(base, "served")),
                                           "load": load_average()})
        finally:
            serve.send_signal(signal.SIGTERM)
            try:
                serve.wait(30)
            except subprocess.TimeoutExpired:
                serve.kill()
                serve.wait()
            log.close()
            shutil.rmtree(base, ignore_errors=True)

    def run(self):
        sizes = [int(s) for s in self.a.sizes.split(",")]
        os.makedirs(self.work, exist_ok=True)
        for n in sizes:
            print(f"== {n} files", flush=True)
            src = os.path.join(self.work, f"tree-{n}")
            if count_files(src) != n:
                shutil.rmtree(src, ignore_errors=True)
                make_tree(src, n, seed=n)
            steps = self.a.steps.split(",")
            if n == self.a.rclone_size and "rclone" in steps:
                self.step(n, "rclone", lambda: self.rclone(n, src))
            if not os.path.exists(self.mivod):
                self.results["notes"].append("mivod not built: its runs are left out")
                continue
            # One run of a first sync swings by ±10 % on a busy machine, the
            # reference client's as much as mivod's, at 100,000 files too: at
            # every size each is measured `--pairs` times (each run beside a
            # run of its reference) and the median ratio is the figure.
            pairs = self.a.pairs
            ups, downs = [], []
            for i in range(pairs):
                ref_cloud = cloud = None
                try:
                    base, ref_cloud, cloud, d, folder = self.first_sync_up(n, src, ups)
                    if "down" in steps:
                        self.step(n, "first_sync_down", lambda: self.first_sync_down(n, ref_cloud, base, downs))
                    if "start" in steps and i == pairs - 1:
                        self.step(n, "start", lambda: self.start_synced(n, base, cloud, d, folder,
                                                                       n == max(sizes)))
                except BenchError as e:
                    self.fail(n, "first_sync_up", e)
                finally:
                    for c in (ref_cloud, cloud):
                        if c:
                            c.stop()
                    if not self.a.keep:
                        shutil.rmtree(os.path.join(self.work, f"up-{n}"), ignore_errors=True)
        self.results["finished"] = time.strftime("%Y-%m-%d %H:%M")
        self.save()

    def step(self, n, name, fn):
        try:
            fn()
        except (BenchError, OSError, subprocess.SubprocessError) as e:
            self.fail(n, name, e)

    def fail(self, n, name, e):
        print(f"  [{n}] {name} FAILED: {e}", flush=True)
        self.results["sizes"].setdefault(str(n), {}).setdefault("errors", {})[name] = str(e)
        self.save()


# ---------------------------------------------------------------- report

def mib(v):
    return f"{v / 1048576:.1f} MiB" if v else ""


def slope(points):
    """Least-squares slope of log(cost) against log(files)."""
    import math
    pts = [(math.log(x), math.log(y)) for x, y in points if x > 0 and y > 0]
    if len(pts) < 2:
        return None
    mx = sum(p[0] for p in pts) / len(pts)
    my = sum(p[1] for p in pts) / len(pts)
    den = sum((p[0] - mx) ** 2 for p in pts)
    return sum((p[0] - mx) * (p[1] - my) for p in pts) / den if den else None


def gbench_rows(gdir):
    """Ratios of the Google Benchmark runs (content hash, transfers)."""
    rows = []
    if not gdir or not os.path.isdir(gdir):
        return rows
    for name in sorted(os.listdir(gdir)):
        if not name.endswith(".json"):
            continue
        data = json.load(open(os.path.join(gdir, name)))
        groups = {}
        for b in data.get("benchmarks", []):
            # A case run with repetitions is reported by its median alone.
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            if b.get("run_type") == "iteration" and b.get("repetitions", 1) > 1:
                continue
            n = b["run_name"].split("/iterations:")[0].split("/repeats:")[0]
            groups.setdefault(n.split("/")[0], []).append((n, b))
        for g, items in groups.items():
            ref = next((b for n, b in items if n.split("/")[1:2] == ["reference"]), None)
            if not ref or not ref.get("bytes_per_second"):
                continue
            for n, b in items:
                if b is ref or not b.get("bytes_per_second"):
                    continue
                rows.append((n, b["bytes_per_second"], ref["bytes_per_second"],
                             b["bytes_per_second"] / ref["bytes_per_second"]))
    return rows


def report(args):
    runs = [json.load(open(p)) for p in args.results]
    r = runs[0]
    sizes = sorted(r["sizes"], key=int)
    workers = sorted({x.get("workers", WORKERS) for x in runs})
    L = ["## The daemon against its references", "",
         f"Run started {r.get('started')}, {r.get('cores')} cores; files of 4 KiB, 100 per folder, "
         f"devcloud and mivod on loopback, with {' and with '.join(str(w) for w in workers)} transfer(s) "
         "at a time for mivod (-t) and for the reference client alike. Ratios are mivod's time over the "
         "reference's (lower is better) except where a rate is compared. Load is the 1-minute load "
         "average before and after.", ""]
    G = []  # (what, figure, reference, ratio, goal, met)

    def met(ok):
        return "met" if ok else "**missed**"

    for row in gbench_rows(args.gbench):
        name, rate, ref, ratio = row
        figures = (name, f"{rate / 1048576:.0f} MiB/s", f"{ref / 1048576:.0f} MiB/s", f"{ratio:.3f} of it")
        if name.startswith("ContentHash/file"):
            # Against SHA-1 over a buffer in memory: the file's reads are not
            # in that reference. The goal is judged against SHA-1 reading the
            # same file in the same pieces (the ContentHashFileReads rows).
            G.append(figures + ("(the reference reads no file)", ""))
            continue
        goal = 0.95 if "hash" in name.lower() else 0.8
        G.append(figures + (f">= {goal}", met(ratio >= goal)))
    for run in runs:
        G += sync_rows(run, met, len(runs) > 1)
    for n in sizes:
        v = r["sizes"][n]
        if "start" in v:
            G.append((f"resident memory after start, {int(n):,} entries", mib(v["start"]["rss"]),
                      "", "", "<= 150 MB" if int(n) >= 100000 else "",
                      met(v["start"]["rss"] <= 150e6) if int(n) >= 100000 else ""))
        if "idle" in v:
            G.append((f"idle CPU, {int(n):,} entries, {v['idle']['seconds']} s",
                      f"{v['idle']['cpu_percent']:.3f} %", "", "", "<= 0.5 %",
                      met(v["idle"]["cpu_percent"] <= 0.5)))
        if "change_latency" in v:
            c = v["change_latency"]
            G.append((f"local change to upload finished ({len(c['samples'])} changes)",
                      f"p95 {c['p95_s']:.2f} s, median {c['median_s']:.2f} s", "", "", "p95 <= 5 s",
                      met(c["p95_s"] <= 5)))
        if "rclone_copy" in v and "first_sync_up" in v:
            rc = v["rclone_copy"]["seconds"]
            G.append((f"rclone copy to rclone serve webdav, {int(n):,} files", f"{rc:.2f} s",
                      f"mivod {v['first_sync_up']['mivod_s']:.2f} s",
                      f"mivod/rclone {v['first_sync_up']['mivod_s'] / rc:.2f}x", "(reference only)", ""))
        elif "rclone_copy" in v:
            G.append((f"rclone copy to rclone serve webdav, {int(n):,} files",
                      f"{v['rclone_copy']['seconds']:.2f} s", "", "", "(reference only)", ""))
    L += ["| what | mivod | reference | ratio | goal | met |", "|---|---|---|---|---|---|"]
    L += ["| " + " | ".join(g) + " |" for g in G]
    notes = []
    for run in runs:
        t = f" (-t {run.get('workers', WORKERS)})" if len(runs) > 1 else ""
        notes += [f"- {int(n):,} files, {k}{t}: {e}" for n in sorted(run["sizes"], key=int)
                  for k, e in run["sizes"][n].get("errors", {}).items()]
        notes += [f"- {x}{t}" for x in run.get("notes", [])]
    if notes:
        L += ["", "Not measured:", ""] + notes
    for run in runs:
        L += ["", f"Raw figures per size, {run.get('workers', WORKERS)} transfer(s) at a time "
              "(times in seconds, memory in bytes):", "", "```", json.dumps(run["sizes"], indent=1), "```"]
    L += [""]
    if args.plot and plot(r, sizes, args.plot):
        L += [f"![time and memory against the number of files]({os.path.basename(args.plot)})", ""]
    with open(args.report, "a") as f:
        f.write("\n".join(L) + "\n")
    print("\n".join(L[:len(G) + 8]))


def sync_rows(r, met, tagged):
    """The rows of the timed figures of one run: first syncs, start, and how they grow."""
    G = []
    sizes = sorted(r["sizes"], key=int)
    t = f", -t {r.get('workers', WORKERS)}" if tagged else ""
    for key, label, refname in (("first_sync_up", "first sync up", "reference client"),
                                ("first_sync_down", "first sync down", "reference client"),
                                ("start", "start, tree synced", "find -printf")):
        for n in sizes:
            v = r["sizes"][n].get(key)
            if not v:
                continue
            ref = v.get("ref_s", v.get("find_s"))
            goal = 3 if key == "start" else 1.5
            load = v.get("load") or []
            at = f" (load {'–'.join(f'{x:.1f}' for x in load)})" if load else ""
            mine, theirs = f"{v['mivod_s']:.2f} s", f"{ref:.3f} s ({refname})"
            if v.get("pairs"):
                ratios = "/".join(f"{x['ratio']:.2f}" for x in v["pairs"])
                mine += f" (median ratio of {ratios})"
            if v.get("samples"):
                # A median: its samples beside it (find's first run warmed the cache).
                starts = "/".join(f"{x['mivod_s']:.2f}" for x in v["samples"])
                finds = "/".join(f"{x:.3f}" for x in v["find_samples"][1:])
                mine += f" (median of {starts})"
                theirs += f" (median of {finds})"
            G.append((f"{label}, {int(n):,} files{t if key != 'start' else ''}{at}", mine, theirs,
                      f"{v['ratio']:.2f}x", f"<= {goal}x", met(v["ratio"] <= goal)))
    for key, label in (("first_sync_up", "first sync up"), ("first_sync_down", "first sync down"),
                       ("start", "start")):
        pts = [(int(n), r["sizes"][n][key]["mivod_s"]) for n in sizes if key in r["sizes"][n]]
        s = slope(pts)
        if s is not None:
            # Fixed costs flatten the fit over small trees: the step between
            # the two largest sizes is what the goal is judged on.
            last = slope(pts[-2:])
            goal = 1.05 if key == "start" else 1.1
            G.append((f"cost growth of {label}{t if key != 'start' else ''} "
                      f"({', '.join(f'{x:,}' for x, _ in pts)})",
                      f"slope {last:.2f} from {pts[-2][0]:,} to {pts[-1][0]:,} (fit over all: {s:.2f})",
                      "", "", f"<= {goal} (linear)", met(last <= goal)))
    return G


def plot(r, sizes, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no plot", file=sys.stderr)
        return False
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11, 4.5))
    series = [("first_sync_up", "mivod_s", "mivod first sync up", "o-"),
              ("first_sync_up", "ref_s", "reference client up", "o--"),
              ("first_sync_down", "mivod_s", "mivod first sync down", "s-"),
              ("first_sync_down", "ref_s", "reference client down", "s--"),
              ("start", "mivod_s", "mivod start (scan, reconcile)", "^-"),
              ("start", "find_s", "find -printf", "^--")]
    for key, field, label, style in series:
        pts = [(int(n), r["sizes"][n][key][field]) for n in sizes if key in r["sizes"][n]]
        if pts:
            ax1.plot([p[0] for p in pts], [p[1] for p in pts], style, label=label)
    rc = [(int(n), r["sizes"][n]["rclone_copy"]["seconds"]) for n in sizes if "rclone_copy" in r["sizes"][n]]
    if rc:
        ax1.plot([p[0] for p in rc], [p[1] for p in rc], "D", label="rclone copy (webdav)")
    ax1.set_xscale("log")
    ax1.set_yscale("log")
    ax1.set_xlabel("files")
    ax1.set_ylabel("seconds")
    ax1.set_title("time")
    ax1.legend(fontsize=7)
    for key, field, label, style in (("first_sync_up", "mivod_peak_rss", "peak during first sync up", "o-"),
                                     ("first_sync_down", "mivod_peak_rss", "peak during first sync down", "s-"),
                                     ("start", "rss", "after start", "^-")):
        pts = [(int(n), r["sizes"][n][key][field] / 1048576) for n in sizes if key in r["sizes"][n]]
        if pts:
            ax2.plot([p[0] for p in pts], [p[1] for p in pts], style, label=label)
    ax2.axhline(150e6 / 1048576, color="grey", linestyle=":", label="goal 150 MB")
    ax2.set_xscale("log")
    ax2.set_xlabel("files")
    ax2.set_ylabel("MiB resident")
    ax2.set_title("mivod memory")
    ax2.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    return True


def main():
    global WORKERS
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("run")
    a.add_argument("--build", required=True)
    a.add_argument("--work", required=True)
    a.add_argument("--out", required=True)
    a.add_argument("--sizes", default="1000,10000,100000")
    a.add_argument("--steps", default="down,start,rclone")
    a.add_argument("--rclone-size", type=int, default=10000)
    a.add_argument("--idle-seconds", type=int, default=60)
    a.add_argument("--changes", type=int, default=20)
    a.add_argument("--per-file-deadline", type=float, default=0.05)
    a.add_argument("--keep", action="store_true", help="keep the synced folders")
    a.add_argument("--pairs", type=int, default=3,
                   help="runs of each first sync (with its reference) at every size; the median counts")
    a.add_argument("--workers", type=int, default=WORKERS,
                   help="transfers at a time, for mivod (-t) and the reference client alike")
    b = sub.add_parser("report")
    b.add_argument("--results", required=True, action="append",
                   help="a run's results; again for a run with other transfers at a time")
    b.add_argument("--report", required=True)
    b.add_argument("--plot")
    b.add_argument("--gbench")
    args = p.parse_args()
    if args.cmd == "run":
        WORKERS = args.workers
        Bench(args).run()
    else:
        report(args)


if __name__ == "__main__":
    main()
