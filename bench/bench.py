#!/usr/bin/env python3
"""Drives the simulator and nginx with wrk, in turn, and prints one table.

Called by bench/run, which installs wrk and nginx and builds the binary.
Both servers serve a temporary copy of bench/data/ on loopback and write
every request to a log file. Each workload runs against the simulator, then
against nginx; the table shows both and the ratio simulator/nginx. Both
servers run on the same cores (--cpus, nginx with one worker a core) and wrk
on others (--wrk-cpus), and every row shows the CPU time each server spent
per request, so that the ratio holds even while the rest of the machine is
busy.
"""
import argparse
import base64
import json
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

BENCH = os.path.dirname(os.path.abspath(__file__))
WRK = os.path.join(BENCH, "wrk")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(port, path="/", timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def children(pid):
    """The pid and all its descendants."""
    out = [pid]
    i = 0
    while i < len(out):
        p = out[i]
        i += 1
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    out.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def parse_cpus(text):
    """A core list as taskset takes it: "0-3", "0,2,4-5"."""
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    if not cpus:
        raise argparse.ArgumentTypeError(f"no cores in {text!r}")
    return sorted(cpus)


def pin(cpus):
    """A preexec_fn that moves the child onto the cores."""
    return lambda: os.sched_setaffinity(0, cpus)


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(root_pid):
    """User and system time of a process and its descendants, all threads."""
    total = 0
    for pid in children(root_pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / CLOCK_TICKS


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class MemorySampler:
    """Peak of the resident memory summed over a server's processes, and the
    peak of their thread count.

    Samples VmRSS every 10 ms and also reads each process's own high-water
    mark (VmHWM, reset before the workload), so that a peak between two
    samples is not missed for a single-process server."""

    def __init__(self, root_pid):
        self.root = root_pid
        self.peak_kb = 0
        self.start_kb = 0
        self.peak_threads = 0
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        for pid in children(self.root):
            try:
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")
            except OSError:
                pass
        self.start_kb = sum(status_kb(p, "VmRSS") for p in children(self.root))
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            pids = children(self.root)
            self.peak_kb = max(self.peak_kb, sum(status_kb(p, "VmRSS") for p in pids))
            self.peak_threads = max(self.peak_threads, sum(status_kb(p, "Threads") for p in pids))
            self._stop.wait(0.01)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        pids = children(self.root)
        hwm = sum(status_kb(p, "VmHWM") for p in pids)
        if len(pids) == 1:
            self.peak_kb = max(self.peak_kb, hwm)


class LineCounter:
    """Counts the lines that a folder of log files gained."""

    def __init__(self, folder, pattern):
        self.folder = folder
        self.pattern = re.compile(pattern)
        self.offsets = {}

    def take(self):
        gained = 0
        for name in sorted(os.listdir(self.folder)):
            if not self.pattern.fullmatch(name):
                continue
            path = os.path.join(self.folder, name)
            start = self.offsets.get(name, 0)
            with open(path, "rb") as f:
                f.seek(start)
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    gained += chunk.count(b"\n")
                    start += len(chunk)
            self.offsets[name] = start
        return gained


class Simulator:
    """The simulator with a pseudo-terminal on standard input (it wants a
    terminal there). Its console output goes to a file, as when a user
    redirects it, or with `pty_console` to the terminal, read and dropped."""

    def __init__(self, binary, workdir, port, cpus, pty_console=False):
        self.workdir = workdir
        self.port = port
        self.output = bytearray()
        self.ready = threading.Event()
        self.console_path = None if pty_console else os.path.join(os.path.dirname(workdir), "console.out")
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.sched_setaffinity(0, cpus)
                os.chdir(workdir)
                if self.console_path:
                    out = os.open(self.console_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                    os.dup2(out, 1)
                    os.close(out)
                os.execv(binary, [binary, str(port)])
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + 20
        while not self.ready.wait(0.02):
            if self.console_path and b"Press [Ctrl-C] to stop..." in self._console_head():
                self.ready.set()
            if time.monotonic() > deadline:
                self.stop()
                text = self._console_head() if self.console_path else self.output
                raise RuntimeError("the simulator did not start: " + text.decode(errors="replace")[-2000:])
        self.log = LineCounter(os.path.join(workdir, ".log"), r"\d{4}-\d\d-\d\d\.log")

    def _console_head(self):
        try:
            with open(self.console_path, "rb") as f:
                return f.read(1 << 16)
        except OSError:
            return b""

    def _read(self):
        while True:
            try:
                chunk = os.read(self.fd, 1 << 16)
            except OSError:
                return
            if not chunk:
                return
            if not self.ready.is_set() and not self.console_path:
                self.output += chunk
                if b"Press [Ctrl-C] to stop..." in self.output:
                    self.ready.set()
            else:
                # Keep only the tail, for error messages.
                self.output = (self.output + chunk)[-4096:]

    def stop(self):
        try:
            os.write(self.fd, b"\x03")
        except OSError:
            pass
        if not wait_pid(self.pid, 5):
            os.kill(self.pid, signal.SIGKILL)
            wait_pid(self.pid, 5)


def wait_pid(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return True
        if done:
            return True
        time.sleep(0.02)
    return False


class Nginx:
    def __init__(self, prefix, root, davroot, port, cpus):
        self.prefix = prefix
        self.port = port
        os.makedirs(prefix, exist_ok=True)
        with open(os.path.join(BENCH, "nginx.conf.in")) as f:
            conf = f.read()
        for key, value in {"PREFIX": prefix, "ROOT": root, "DAVROOT": davroot, "PORT": str(port),
                           "WORKERS": str(len(cpus))}.items():
            conf = conf.replace(f"@{key}@", value)
        path = os.path.join(prefix, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        cmd = ["nginx", "-p", prefix, "-c", path, "-e", os.path.join(prefix, "error.log")]
        if os.geteuid() == 0:
            # An unprivileged master, as a user would run it.
            for d in (prefix, davroot, os.path.join(davroot, "dav")):
                shutil.chown(d, "nobody", "nogroup")
            os.chmod(os.path.dirname(prefix), 0o755)
            cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(prefix, "stderr.log"), "wb"), preexec_fn=pin(cpus))
        self.pid = self.proc.pid
        try:
            wait_http(port)
        except RuntimeError:
            self.stop()
            with open(os.path.join(prefix, "error.log"), errors="replace") as f:
                raise RuntimeError("nginx did not start: " + f.read()[-2000:])
        self.log = LineCounter(prefix, r"access\.log")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wrk(url, connections, seconds, script, cpus, env=None):
    with open(os.path.join(WRK, script)) as f:
        text = f.read()
    with open(os.path.join(WRK, "report.lua")) as f:
        text += "\n" + f.read()
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(text)
        lua = f.name
    try:
        threads = min(connections, len(cpus))
        cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
               "--timeout", "10s", "-s", lua, url]
        run = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, **(env or {})},
                             timeout=seconds + 60, preexec_fn=pin(cpus))
    finally:
        os.unlink(lua)
    m = re.search(r"^BENCH-RESULT (\{.*\})$", run.stdout, re.M)
    if not m:
        raise RuntimeError(f"wrk failed: {run.stdout}\n{run.stderr}")
    r = json.loads(m.group(1))
    return {
        "rps": r["requests"] / (r["duration_us"] / 1e6),
        "p50_ms": r["p50_us"] / 1000.0,
        "p99_ms": r["p99_us"] / 1000.0,
        "errors": r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"],
        "requests": r["requests"],
    }


def lost_lines(server, lines_per_request, requests, connections):
    """Lines missing from the log: every completed request must have all of
    its lines; requests still in flight when wrk stopped may add more."""
    gained = server.log.take()
    missing = lines_per_request * requests - gained
    too_many = gained - lines_per_request * (requests + connections)
    return max(0, missing) + max(0, too_many)


def reset_collection(folder, count):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    body = b'{"name":"Ada Lovelace","email":"ada@example.com","tags":["admin","beta"],"age":36}'
    for i in range(1, count + 1):
        with open(os.path.join(folder, f"{i}.json"), "wb") as f:
            f.write(body)


def upload(port, path, method, body, check):
    """One upload over a fresh connection; seconds from the first byte sent
    to the last byte of the answer."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers={"Content-Type": "application/json"})
    start = time.perf_counter()
    try:
        with urllib.request.urlopen(req, timeout=60) as resp:
            resp.read()
            status = resp.status
    except urllib.error.HTTPError as e:
        status = e.code
    elapsed = time.perf_counter() - start
    return elapsed if status in (200, 201, 204) and check() else None


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--quick", action="store_true", help="every workload for one second; checks no figure")
    ap.add_argument("--seconds", type=int, default=10, help="length of each workload (default 10)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--pty-console", action="store_true",
                    help="the simulator's console output goes to the pseudo-terminal instead of a file")
    ap.add_argument("--cpus", type=parse_cpus, default=parse_cpus("0-3"),
                    help="cores both servers run on (default 0-3); nginx gets one worker a core")
    ap.add_argument("--wrk-cpus", type=parse_cpus, default=parse_cpus("4-7"),
                    help="cores wrk runs on (default 4-7), one wrk thread a core")
    ap.add_argument("--only", action="append", default=[], metavar="TEXT",
                    help="run only the workloads whose label contains TEXT (may be repeated)")
    args = ap.parse_args()
    seconds = 1 if args.quick else args.seconds
    # A smaller machine (CI) may lack some of the cores: keep those it has.
    have = os.sched_getaffinity(0)
    for name in ("cpus", "wrk_cpus"):
        cores = [c for c in getattr(args, name) if c in have]
        if cores != getattr(args, name):
            print(f"bench: warning: --{name.replace('_', '-')} names cores this process cannot use; "
                  f"using {cores or sorted(have)}", file=sys.stderr)
        setattr(args, name, cores or sorted(have))
    overlap = set(args.cpus) & set(args.wrk_cpus)
    if overlap:
        print(f"bench: warning: servers and wrk share cores {sorted(overlap)}", file=sys.stderr)

    def wanted(label):
        return not args.only or any(text in label for text in args.only)

    tmp = tempfile.mkdtemp(prefix="tarnwick-bench-")
    sim_dir = os.path.join(tmp, "sim")
    dav_dir = os.path.join(tmp, "dav")
    nginx_prefix = os.path.join(tmp, "nginx")
    sim_port, nginx_port = free_port(), free_port()
    while nginx_port == sim_port:
        nginx_port = free_port()

    shutil.copytree(os.path.join(BENCH, "data"), sim_dir)
    with open(os.path.join(sim_dir, "proxy.key")) as f:
        key = f.read().replace("@NGINX_PORT@", str(nginx_port))
    with open(os.path.join(sim_dir, "proxy.key"), "w") as f:
        f.write(key)
    os.makedirs(os.path.join(dav_dir, "dav"))

    sim = nginx = None
    rows = []
    try:
        nginx = Nginx(nginx_prefix, sim_dir, dav_dir, nginx_port, args.cpus)
        sim = Simulator(os.path.abspath(args.binary), sim_dir, sim_port, args.cpus, args.pty_console)
        servers = [("sim", sim), ("nginx", nginx)]

        def measured(server, requests_of, run):
            """Runs a workload and adds what the server spent on it: CPU time
            per request, peak memory, peak thread count."""
            before = cpu_seconds(server.pid)
            with MemorySampler(server.pid) as mem:
                r = run()
            spent = cpu_seconds(server.pid) - before
            count = requests_of(r)
            r["cpu_us"] = spent * 1e6 / count if count else 0.0
            r["mem_mb"] = mem.peak_kb / 1024.0
            r["threads"] = mem.peak_threads
            return r

        def http_run(label, conns, script, sim_path, nginx_path, env_nginx=None, per_request=(2, 1),
                     before=None):
            if not wanted(label):
                return
            row = {"label": label}
            for (name, server), lines, env in zip(servers, per_request, (None, env_nginx)):
                if before:
                    before(name)
                server.log.take()
                path = sim_path if name == "sim" else nginx_path
                url = f"http://127.0.0.1:{server.port}{path}"
                r = measured(server, lambda r: r["requests"],
                             lambda: wrk(url, conns, seconds, script, args.wrk_cpus, env))
                r["lost"] = lost_lines(server, lines, r["requests"], conns)
                row[name] = r
            rows.append(row)
            print(f"  {label}: {row['sim']['rps']:,.0f} vs {row['nginx']['rps']:,.0f} req/s, "
                  f"{row['sim']['cpu_us']:.0f} vs {row['nginx']['cpu_us']:.0f} us CPU a request", file=sys.stderr)

        print(f"bench: simulator on port {sim_port}, nginx on port {nginx_port}, {seconds} s a workload, "
              f"console to {'the terminal' if args.pty_console else 'a file'}, servers on cores "
              f"{','.join(map(str, args.cpus))}, wrk on {','.join(map(str, args.wrk_cpus))}",
              file=sys.stderr)
        if not args.quick:
            for name, server in servers:  # warm both up
                wrk(f"http://127.0.0.1:{server.port}/small", 64, 2, "get.lua", args.wrk_cpus)
                server.log.take()

        http_run("canned 1 KB GET, 64 conn", 64, "get.lua", "/small", "/small")
        http_run("canned 1 KB GET, 1 conn", 1, "get.lua", "/small", "/small")
        http_run("canned 10 KB GET, 64 conn", 64, "get.lua", "/large", "/large")
        for objects in (0, 1000, 10000):
            def fill(name, objects=objects):
                reset_collection(os.path.join(sim_dir, "api", "items") if name == "sim"
                                 else os.path.join(dav_dir, "dav", "items"), objects)
                if name == "nginx" and os.geteuid() == 0:
                    for d in (os.path.join(dav_dir, "dav"), os.path.join(dav_dir, "dav", "items")):
                        shutil.chown(d, "nobody", "nogroup")
            label = "REST create, 64 conn" + (f", {objects:,} objects" if objects else "")
            http_run(label, 64, "create.lua", "/api/items/", "/dav/items/",
                     env_nginx={"BENCH_PUT_PREFIX": "/dav/items/"}, before=fill)
        http_run("post-file write, 64 conn", 64, "postfile.lua", "/posts/order", "/dav/posts/order.post.json",
                 env_nginx={"BENCH_METHOD": "PUT"})
        # The simulator forwards to nginx; the reference is nginx forwarding to itself.
        http_run("proxied GET, 64 conn", 64, "get.lua", "/px/small", "/px/small", per_request=(2, 2))

        # Uploads of 10 and 50 MB, base64 inside JSON; nginx stores the same body.
        for megabytes in (10, 50):
            label = f"{megabytes} MB base64 upload"
            if not wanted(label):
                continue
            payload = os.urandom(megabytes * 1024 * 1024)
            body = b'{"name":"big","data":"' + base64.b64encode(payload) + b'"}'
            target = os.path.join(sim_dir, "upload", "big.bin")
            dav_target = os.path.join(dav_dir, "dav", "upload", "big.json")

            def sim_ok(payload=payload):
                try:
                    with open(target, "rb") as f:
                        return f.read() == payload
                except OSError:
                    return False

            def nginx_ok(body=body):
                return os.path.getsize(dav_target) == len(body)

            row = {"label": label, "body_mb": len(body) / 1e6}
            repeats = 1 if args.quick else 5
            for (name, server), path, method, check, lines in (
                    (servers[0], "/upload", "POST", sim_ok, 2),
                    (servers[1], "/dav/upload/big.json", "PUT", nginx_ok, 1)):
                server.log.take()

                def uploads():
                    # The first upload alone gives the peak memory of one.
                    with MemorySampler(server.pid) as one:
                        times = [upload(server.port, path, method, body, check)]
                    times += [upload(server.port, path, method, body, check) for _ in range(repeats - 1)]
                    good = sorted(t for t in times if t is not None)
                    median = good[len(good) // 2] if good else None
                    return {"mbps": len(payload) / 1e6 / median if median else 0.0,
                            "errors": len(times) - len(good), "one_mem_mb": one.peak_kb / 1024.0,
                            "before_mem_mb": one.start_kb / 1024.0}
                r = measured(server, lambda r: repeats, uploads)
                r["lost"] = lost_lines(server, lines, repeats, 0)
                row[name] = r
            rows.append(row)
            del payload, body

        # After the load: what each server spends doing nothing, and how many
        # threads it keeps.
        if wanted("idle"):
            row = {"label": f"idle, the {seconds} s after the load"}
            for name, server in servers:
                time.sleep(1)
                before = cpu_seconds(server.pid)
                time.sleep(seconds)
                row[name] = {"idle_ms": (cpu_seconds(server.pid) - before) * 1000.0 / seconds,
                             "threads": sum(status_kb(p, "Threads") for p in children(server.pid))}
            rows.append(row)
    finally:
        if sim:
            sim.stop()
        if nginx:
            nginx.stop()
        if args.keep:
            print(f"bench: kept {tmp}", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    print_table(rows, seconds, args)
    os.makedirs(os.path.join(BENCH, "results"), exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(BENCH, "results", f"{stamp}{'-quick' if args.quick else ''}.json"), "w") as f:
        json.dump({"seconds": seconds, "console": "pty" if args.pty_console else "file",
                   "cpus": args.cpus, "wrk_cpus": args.wrk_cpus, "rows": rows}, f, indent=1)
    if not args.quick:
        print_targets(rows)


def ratio(a, b):
    return f"{a / b:7.2f}" if b else "      -"


def print_table(rows, seconds, args):
    metrics = [("requests/s", "rps", "{:,.0f}"), ("p50 latency ms", "p50_ms", "{:.3f}"),
               ("p99 latency ms", "p99_ms", "{:.3f}"), ("MB/s", "mbps", "{:,.1f}"),
               ("CPU us/request", "cpu_us", "{:,.1f}"), ("CPU ms/s", "idle_ms", "{:.1f}"),
               ("errors", "errors", "{:d}"), ("lost log lines", "lost", "{:d}"),
               ("peak memory MB", "mem_mb", "{:.1f}"), ("peak memory, one upload MB", "one_mem_mb", "{:.1f}"),
               ("  of which held before it MB", "before_mem_mb", "{:.1f}"),
               ("threads", "threads", "{:d}")]
    print(f"\nsimulator console: {'pseudo-terminal' if args.pty_console else 'file'}; servers on cores "
          f"{','.join(map(str, args.cpus))} (nginx: {len(args.cpus)} workers), wrk on "
          f"{','.join(map(str, args.wrk_cpus))}")
    print(f"{'workload / figure':<34}{'tarnwick':>14}{'nginx':>14}{'ratio':>8}")
    print("-" * 70)
    for row in rows:
        print(row["label"] + f"  ({seconds} s)" * ("rps" in row["sim"]))
        for title, key, fmt in metrics:
            if key not in row["sim"]:
                continue
            a, b = row["sim"][key], row["nginx"][key]
            print(f"  {title:<32}{fmt.format(a):>14}{fmt.format(b):>14}{ratio(a, b):>8}")
    print()


def print_targets(rows):
    by = {r["label"]: r for r in rows}
    get64, get1 = by.get("canned 1 KB GET, 64 conn"), by.get("canned 1 KB GET, 1 conn")
    proxy, up = by.get("proxied GET, 64 conn"), by.get("10 MB base64 upload")
    checks = []
    if get64:
        checks += [
            ("1 KB GET at 64: req/s >= 0.8x nginx", get64["sim"]["rps"] >= 0.8 * get64["nginx"]["rps"]),
            ("1 KB GET at 64: p99 <= 2x nginx", get64["sim"]["p99_ms"] <= 2 * get64["nginx"]["p99_ms"]),
            ("1 KB GET at 64: CPU a request <= 1.5x nginx",
             get64["sim"]["cpu_us"] <= 1.5 * get64["nginx"]["cpu_us"]),
            ("peak memory at 64 conn <= 64 MB", get64["sim"]["mem_mb"] <= 64),
        ]
    if get1:
        checks += [
            ("1 KB GET at 1: p50 <= 1.5x nginx", get1["sim"]["p50_ms"] <= 1.5 * get1["nginx"]["p50_ms"]),
            ("1 KB GET at 1: CPU a request <= 1.5x nginx", get1["sim"]["cpu_us"] <= 1.5 * get1["nginx"]["cpu_us"]),
        ]
    if proxy:
        checks.append(("proxied GET: req/s >= 0.5x nginx", proxy["sim"]["rps"] >= 0.5 * proxy["nginx"]["rps"]))
    if up:
        checks += [
            ("10 MB base64 upload >= 200 MB/s", up["sim"]["mbps"] >= 200),
            ("10 MB base64 upload: MB/s >= 0.8x nginx", up["sim"]["mbps"] >= 0.8 * up["nginx"]["mbps"]),
        ]
    for row in (up, by.get("50 MB base64 upload")):
        if row:
            checks.append((f"{row['label']}: peak memory of one <= 3x the {row['body_mb']:.1f} MB body",
                           row["sim"]["one_mem_mb"] <= 3 * row["body_mb"]))
    rest, rest10k = by.get("REST create, 64 conn"), by.get("REST create, 64 conn, 10,000 objects")
    if rest and rest10k:
        checks.append(("REST create into 10,000 objects: req/s >= 0.8x into an empty collection",
                       rest10k["sim"]["rps"] >= 0.8 * rest["sim"]["rps"]))
    if rest and get64:
        checks.append(("REST create at 64: req/s >= 0.25x the simulator's canned 1 KB GET",
                       rest["sim"]["rps"] >= 0.25 * get64["sim"]["rps"]))
    checks.append(("no errors, no lost log lines", all(r[s].get("errors", 0) == 0 and r[s].get("lost", 0) == 0
                                                       for r in rows for s in ("sim", "nginx"))))
    print("targets:")
    for text, ok in checks:
        print(f"  {'met    ' if ok else 'NOT MET'}  {text}")
    print()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
