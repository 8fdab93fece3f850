#!/usr/bin/env python3
# Side-by-side load benchmark of httpframework_probe and nginx (one worker) serving the same
# 612-byte file on free 127.0.0.1 ports: wrk with 50 and 200 connections, ab with and without
# keep-alive, 2000 sequential connects, and wrk with 50 connections while 5000 idle keep-alive
# connections are held. Prints one table and the three verdicts (no error where nginx has none,
# p99 within 3x of nginx's, throughput with the idle connections at least 80% of without); exits
# 1 when a verdict fails. Run by bench/run-httpframework, which builds the probe.
import argparse
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

FILE_BYTES = 612
REQUEST = b"GET /f HTTP/1.1\r\nHost: bench\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class server:
    def __init__(self, name, argv, port, cwd):
        self.name = name
        self.port = port
        self.log = open(os.path.join(cwd, name + ".log"), "w")
        self.process = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, cwd=cwd)
        if not wait_listening(port):
            self.stop()
            sys.exit("%s did not start listening on %d" % (name, port))

    def url(self):
        return "http://127.0.0.1:%d/f" % self.port

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def start_nginx(folder, port):
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(
            "worker_processes 1;\n"
            "daemon off;\n"
            "pid %(d)s/nginx.pid;\n"
            "error_log %(d)s/nginx.error.log;\n"
            "worker_rlimit_nofile 30000;\n"
            "events { worker_connections 20000; }\n"
            "http {\n"
            "  access_log off;\n"
            "  default_type application/octet-stream;\n"
            "  client_body_temp_path %(d)s/body;\n"
            "  proxy_temp_path %(d)s/proxy;\n"
            "  fastcgi_temp_path %(d)s/fastcgi;\n"
            "  uwsgi_temp_path %(d)s/uwsgi;\n"
            "  scgi_temp_path %(d)s/scgi;\n"
            "  server { listen 127.0.0.1:%(p)d; root %(d)s/www; }\n"
            "}\n" % {"d": folder, "p": port})
    return server("nginx", ["nginx", "-p", folder, "-c", conf], port, folder)


def run(argv, limit):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=limit)
        return done.stdout + done.stderr, False
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else ""
        return out, True


def ms(value, unit):
    factor = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]
    return float(value) * factor


def wrk(url, connections, seconds):
    threads = 2 if connections <= 50 else 4
    out, hung = run(["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
                     "--timeout", "5s", "--latency", url], seconds + 30)
    result = {"rps": 0.0, "p99": None, "errors": 0, "note": ""}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        result["rps"] = float(m.group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
    if m:
        result["p99"] = ms(m.group(1), m.group(2))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        result["errors"] += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        result["errors"] += int(m.group(1))
    if hung or not re.search(r"requests in", out):
        result["note"] = "wrk did not finish"
        result["errors"] += 1
    return result


def ab(url, keep_alive, requests):
    argv = ["ab", "-q", "-c", "50", "-n", str(requests), "-s", "10", "-r"]
    if keep_alive:
        argv.append("-k")
    out, hung = run(argv + [url], 120)
    result = {"rps": 0.0, "p99": None, "errors": 0, "note": ""}
    m = re.search(r"Requests per second:\s+([\d.]+)", out)
    if m:
        result["rps"] = float(m.group(1))
    m = re.search(r"^\s+99%\s+(\d+)", out, re.M)
    if m:
        result["p99"] = float(m.group(1))
    m = re.search(r"Complete requests:\s+(\d+)", out)
    complete = int(m.group(1)) if m else 0
    m = re.search(r"Failed requests:\s+(\d+)", out)
    result["errors"] += int(m.group(1)) if m else 0
    m = re.search(r"Non-2xx responses:\s+(\d+)", out)
    result["errors"] += int(m.group(1)) if m else 0
    result["errors"] += max(0, requests - complete)
    if hung or complete < requests:
        result["note"] = "%d of %d requests completed" % (complete, requests)
    return result


def read_answer(sock, deadline):
    data = b""
    while time.time() < deadline:
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            continue
        if not piece:
            break
        data += piece
    return data


def sequential(port, count, limit):
    latencies = []
    errors = 0
    started = time.time()
    for _ in range(count):
        if time.time() - started > limit:
            break
        begin = time.time()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.settimeout(0.5)
            s.sendall(b"GET /f HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            data = read_answer(s, begin + 5)
            s.close()
            if not data.startswith(b"HTTP/1.1 200") or len(data) < FILE_BYTES:
                errors += 1
        except OSError:
            errors += 1
        latencies.append((time.time() - begin) * 1000)
    elapsed = time.time() - started
    errors += count - len(latencies)
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99) - 1] if latencies else None
    note = "%.2f s for %d" % (elapsed, len(latencies))
    return {"rps": len(latencies) / elapsed if elapsed else 0.0, "p99": p99, "errors": errors,
            "note": note}


class idleHolder:
    """Opens the connections, has each make one keep-alive request, then keeps them silent."""

    def __init__(self, port, count, limit):
        self.sockets = []
        selector = selectors.DefaultSelector()
        deadline = time.time() + limit
        pending = {}
        for _ in range(count):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            self.sockets.append(s)
            pending[s] = b""
            selector.register(s, selectors.EVENT_WRITE)
        self.ready = 0
        while pending and time.time() < deadline:
            for key, events in selector.select(timeout=0.5):
                s = key.fileobj
                if events & selectors.EVENT_WRITE:
                    try:
                        s.send(REQUEST)
                        selector.modify(s, selectors.EVENT_READ)
                    except OSError:
                        selector.unregister(s)
                        del pending[s]
                    continue
                try:
                    piece = s.recv(65536)
                except OSError:
                    piece = b""
                if not piece:
                    selector.unregister(s)
                    del pending[s]
                    continue
                pending[s] += piece
                if len(pending[s]) >= FILE_BYTES and b"\r\n\r\n" in pending[s]:
                    head, body = pending[s].split(b"\r\n\r\n", 1)
                    if len(body) >= FILE_BYTES:
                        selector.unregister(s)
                        del pending[s]
                        self.ready += 1
        selector.close()

    def close(self):
        for s in self.sockets:
            s.close()


def with_idle(port, url, idle, seconds):
    holder = idleHolder(port, idle, 60)
    result = wrk(url, 50, seconds)
    if holder.ready < idle:
        result["note"] = "%d of %d idle connections made" % (holder.ready, idle)
        result["errors"] += idle - holder.ready
    holder.close()
    time.sleep(1)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--idle", type=int, default=5000)
    parser.add_argument("--label", default="probe")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="kx-httpframework-bench-")
    os.chmod(folder, 0o755)
    os.makedirs(os.path.join(folder, "www"))
    os.chmod(os.path.join(folder, "www"), 0o755)
    page = (b"<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n" +
            b"x" * FILE_BYTES)[:FILE_BYTES - 16] + b"\n</body></html>\n"
    assert len(page) == FILE_BYTES
    with open(os.path.join(folder, "www", "f"), "wb") as f:
        f.write(page)
    os.chmod(os.path.join(folder, "www", "f"), 0o644)

    probe_port = free_port()
    probe = server(args.label, [os.path.abspath(args.probe), "--port", str(probe_port), "--file",
                                os.path.join(folder, "www", "f")], probe_port, folder)
    nginx = start_nginx(folder, free_port())
    servers = [probe, nginx]
    cases = [
        ("wrk -c50", lambda s: wrk(s.url(), 50, args.seconds)),
        ("wrk -c200", lambda s: wrk(s.url(), 200, args.seconds)),
        ("ab -c50", lambda s: ab(s.url(), False, 10000)),
        ("ab -c50 -k", lambda s: ab(s.url(), True, 20000)),
        ("2000 sequential", lambda s: sequential(s.port, 2000, 60)),
        ("wrk -c50, %d idle" % args.idle,
         lambda s: with_idle(s.port, s.url(), args.idle, args.seconds)),
    ]
    results = {}
    try:
        for name, measure in cases:
            for s in servers:
                results[(name, s.name)] = measure(s)
                time.sleep(1)
    finally:
        for s in servers:
            s.stop()

    print("| case | server | requests/s | p99 ms | errors | note |")
    print("|---|---|---|---|---|---|")
    for name, _ in cases:
        for s in servers:
            r = results[(name, s.name)]
            p99 = "-" if r["p99"] is None else "%.2f" % r["p99"]
            print("| %s | %s | %.0f | %s | %d | %s |" % (name, s.name, r["rps"], p99, r["errors"],
                                                        r["note"]))
    failed = False
    for name, _ in cases:
        mine, theirs = results[(name, probe.name)], results[(name, "nginx")]
        if mine["errors"] and not theirs["errors"]:
            print("FAIL %s: %s has errors where nginx has none" % (name, probe.name))
            failed = True
        if mine["p99"] is None or (theirs["p99"] is not None and
                                   mine["p99"] > 3 * max(theirs["p99"], 1.0)):
            print("FAIL %s: %s p99 is not within 3x of nginx's" % (name, probe.name))
            failed = True
    plain, idle = results[(cases[0][0], probe.name)], results[(cases[-1][0], probe.name)]
    ratio = idle["rps"] / plain["rps"] if plain["rps"] else 0.0
    print("%s throughput with %d idle connections: %.0f%% of without" %
          (probe.name, args.idle, ratio * 100))
    if ratio < 0.8:
        print("FAIL idle: below 80%")
        failed = True
    print("verdict: %s" % ("FAIL" if failed else "PASS"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
