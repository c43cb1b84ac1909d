#!/usr/bin/env python3
"""Load run against the real binary: many concurrent keep-alive connections
and a mix of requests, then the checks that matter to the people whose test
runs depend on the simulator: no connection error, every answer right for its
request, one whole log line per expected line, no descriptor left open beyond
the idle connections, and resident memory back near where it started.

Usage: tests/load/load.py BINARY [--connections N] [--requests N]
Only loopback traffic; every loop is bounded in count and time."""
import argparse
import asyncio
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

LOG_LINE = re.compile(r"\[\d\d:\d\d:\d\d\.\d\d\d\] INFO\t\[\d+\] 127\.0\.0\.1 \w+ [A-Z]+ .*\.")
NOTE = re.compile(r"n\d+:\d+:x{200}")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Simulator:
    """The binary under a pseudo-terminal in a fresh working directory."""

    def __init__(self, binary, folder, port):
        self.output = b""
        master, slave = pty.openpty()
        self.master = master
        self.process = subprocess.Popen([binary, str(port)], cwd=folder, stdin=slave, stdout=slave,
                                        stderr=slave, close_fds=True, start_new_session=True)
        os.close(slave)
        self.drainer = threading.Thread(target=self._drain, daemon=True)
        self.drainer.start()

    def _drain(self):
        # The console must keep being read, or the log's console writes block.
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.output += data[-4096:]

    def wait_ready(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if b"Press [Ctrl-C] to stop..." in self.output:
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def rss_kb(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def sockets(self):
        count = 0
        for fd in os.listdir(f"/proc/{self.process.pid}/fd"):
            try:
                if os.readlink(f"/proc/{self.process.pid}/fd/{fd}").startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count

    def stop(self):
        if self.process.poll() is None:
            os.write(self.master, b"\x03")
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        os.close(self.master)


# Each kind: method, path, body, content type, check of (status, headers, body).
def kinds(conn, seq):
    note = f"n{conn % 50}:{seq}:" + "x" * 200
    return [
        ("canned GET", "GET", "/data", None, None,
         lambda s, h, b: s == 200 and b == b'{"ok":1}\n'),
        ("REST create", "POST", "/api/items/", b"{}", "application/json",
         lambda s, h, b: s == 200 and b.startswith(b"200 OK - RestfulModule: Create object index ")),
        ("post-file", "POST", f"/notes/n{conn % 50}", note.encode(), "text/plain",
         lambda s, h, b: s == 200 and b"has been written" in b),
        ("@version", "GET", "/@version", None, None,
         lambda s, h, b: s == 200 and b.startswith(b"200 OK - ")),
        ("OPTIONS", "OPTIONS", "/", None, None,
         lambda s, h, b: s == 200 and h.get("allow") == "DELETE, GET, OPTIONS, PATCH, POST, PUT"),
        ("405", "TRACE", "/data", None, None,
         lambda s, h, b: s == 405 and b"No module support 'TRACE' method." in b),
        ("406", "PUT", "/nothing", b"x", "text/plain",
         lambda s, h, b: s == 406 and b"No module can handle this request." in b),
    ]


class Stats:
    def __init__(self, total):
        self.left = total
        self.done = 0
        self.errors = []
        self.wrong = []


async def client(conn, port, stats, idle_event, release_event):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError as e:
        stats.errors.append(f"connect: {e}")
        idle_event.set()
        return
    seq = 0
    try:
        while stats.left > 0:
            stats.left -= 1
            seq += 1
            kind = kinds(conn, seq)[(conn + seq) % 7]
            name, method, path, body, ctype, check = kind
            head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            if body is not None:
                head += f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n"
            writer.write(head.encode() + b"\r\n" + (body or b""))
            await writer.drain()
            status_line = await reader.readline()
            parts = status_line.split(b" ", 2)
            if len(parts) < 2:
                stats.errors.append(f"{name}: connection closed")
                break
            headers = {}
            while True:
                line = await reader.readline()
                if line in (b"\r\n", b""):
                    break
                k, _, v = line.decode("latin-1").partition(":")
                headers[k.strip().lower()] = v.strip()
            payload = await reader.readexactly(int(headers.get("content-length", "0")))
            if not check(int(parts[1]), headers, payload):
                stats.wrong.append(f"{name}: {status_line!r} {payload[:80]!r}")
            stats.done += 1
        # Stay open and idle until the descriptor count was taken.
        idle_event.set()
        await release_event.wait()
    except (OSError, asyncio.IncompleteReadError) as e:
        stats.errors.append(f"connection {conn}: {e!r}")
    finally:
        idle_event.set()
        writer.close()


async def drive(port, connections, requests, sim):
    stats = Stats(requests)
    release = asyncio.Event()
    idle = [asyncio.Event() for _ in range(connections)]
    tasks = [asyncio.create_task(client(i, port, stats, idle[i], release)) for i in range(connections)]
    started = time.time()
    waiters = [asyncio.create_task(e.wait()) for e in idle]
    await asyncio.wait(waiters, timeout=600)
    # All clients either finished or sit idle; take the count with them open.
    elapsed = time.time() - started
    open_sockets = sim.sockets()
    release.set()
    await asyncio.wait(tasks, timeout=30)
    return stats, elapsed, open_sockets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--requests", type=int, default=200000)
    args = parser.parse_args()

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, args.connections * 2 + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    folder = tempfile.mkdtemp(prefix="tarnwick-load-")
    failures = []
    try:
        with open(os.path.join(folder, "data.json"), "w") as f:
            f.write('{"ok":1}')
        with open(os.path.join(folder, "rest.key"), "w") as f:
            f.write("api/items\n")
        port = free_port()
        sim = Simulator(os.path.abspath(args.binary), folder, port)
        if not sim.wait_ready():
            print("load: the simulator did not start", file=sys.stderr)
            sim.stop()
            return 1
        base_sockets = sim.sockets()
        base_rss = sim.rss_kb()

        stats, elapsed, open_sockets = asyncio.run(drive(port, args.connections, args.requests, sim))

        # The connections are closed now; the server lets go of them.
        deadline = time.time() + 30
        while sim.sockets() > base_sockets and time.time() < deadline:
            time.sleep(0.1)
        after_sockets = sim.sockets()
        after_rss = sim.rss_kb()

        lines = []
        log_dir = os.path.join(folder, ".log")
        expected = 2 * args.requests  # the request line and the answer line
        deadline = time.time() + 30
        while time.time() < deadline:
            text = "".join(open(os.path.join(log_dir, n), encoding="utf-8", errors="replace").read()
                           for n in sorted(os.listdir(log_dir)))
            lines = text.split("\n")
            if lines and lines[-1] == "":
                lines.pop()
            if len(lines) >= expected:
                break
            time.sleep(0.2)
        sim.stop()

        print(f"load: {stats.done} answers on {args.connections} connections in {elapsed:.1f}s "
              f"({stats.done / max(elapsed, 0.001):.0f}/s); sockets {base_sockets} -> {open_sockets} "
              f"(idle) -> {after_sockets}; RSS {base_rss} kB -> {after_rss} kB")
        if stats.errors:
            failures.append(f"{len(stats.errors)} connection errors, first: {stats.errors[0]}")
        if stats.wrong:
            failures.append(f"{len(stats.wrong)} wrong answers, first: {stats.wrong[0]}")
        if stats.done != args.requests:
            failures.append(f"{stats.done} answers for {args.requests} requests")
        if len(lines) != expected:
            failures.append(f"{len(lines)} log lines, expected {expected}")
        broken = [l for l in lines if not LOG_LINE.fullmatch(l.rstrip("\r"))]
        if broken:
            failures.append(f"{len(broken)} broken log lines, first: {broken[0][:120]!r}")
        if open_sockets > base_sockets + args.connections:
            failures.append(f"{open_sockets} sockets with {args.connections} idle connections (base {base_sockets})")
        if after_sockets > base_sockets:
            failures.append(f"{after_sockets - base_sockets} sockets left open after the clients closed")
        # Allocator caches keep some memory; a leak per request would be far above this.
        if after_rss > base_rss + 128 * 1024:
            failures.append(f"resident memory grew from {base_rss} kB to {after_rss} kB")
        notes = os.path.join(folder, "notes")
        for name in os.listdir(notes):
            with open(os.path.join(notes, name)) as f:
                content = f.read()
            if name.startswith(".tmp") or not NOTE.fullmatch(content):
                failures.append(f"notes/{name} is not one whole write: {content[:60]!r}")
                break
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    for f in failures:
        print("load: FAIL " + f, file=sys.stderr)
    print("load: 1 passed, 0 failed" if not failures else "load: 0 passed, 1 failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
