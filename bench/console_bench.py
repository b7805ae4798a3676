#!/usr/bin/python3
"""Browser consoles watching while the PMS issues keys: the issue's latency
with none and with N consoles on the event stream, the time from a key's
answer to its line at every console, and the service's memory per console.
A real quarvel --headless on encoder-sim with Client.db, HTTPS on a
throw-away certificate (the same set-up as the browser test).

  bench/console_bench.py [BIN_DIR] [--consoles 20] [--keys 150]
Not part of the test suite. Exit status 0 when the targets are met
(p99 within 5 % of none watching, line p99 within 1 s), 1 otherwise.
"""
import argparse
import http.client
import os
import socket
import ssl
import statistics
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import console_browser_test as t  # noqa: E402


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Console(threading.Thread):
    """One logged-in console reading its event stream, noting when each marked line arrives."""

    def __init__(self, service, name, password):
        super().__init__(daemon=True)
        self.seen = {}
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        login = http.client.HTTPSConnection("localhost", service.https_port, context=context, timeout=30)
        login.request("POST", "/console/api/login", urllib.parse.urlencode({"name": name, "password": password}),
                      {"Content-Type": "application/x-www-form-urlencoded"})
        answer = login.getresponse()
        answer.read()
        self.cookie = answer.getheader("Set-Cookie").split(";")[0]
        login.close()
        self.connection = http.client.HTTPSConnection("localhost", service.https_port, context=context, timeout=60)
        self.connection.request("GET", "/console/api/events", headers={"Cookie": self.cookie})
        self.stream = self.connection.getresponse()
        assert self.stream.status == 200, self.stream.status

    def run(self):
        try:
            while True:
                line = self.stream.fp.readline()
                if not line:
                    return
                text = line.decode("utf-8", "replace")
                # The line that says the key was made: "房间(0042)发卡成功".
                if "发卡成功" in text and "房间(" in text:
                    start = text.index("房间(") + 3
                    self.seen.setdefault(text[start:text.index(")", start)], time.monotonic())
        except OSError:
            return


def issue(port, register, room):
    xml = (f'<Request type="IssueCard"><a/><b>{register}</b><c>00</c><d>01</d><e>{room}</e><f>Bench</f>'
           f'<g>2030-01-01</g><h>14:00</h><i>2030-01-02</i><j>12:00</j><k>0</k></Request>').encode() + b"\0"
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(xml)
        data = b""
        while not data.endswith(b"\0"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    ended = time.monotonic()
    assert b"<ResultCode>200</ResultCode>" in data, data
    return started, ended


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin", nargs="?", default="build/bin")
    parser.add_argument("--consoles", type=int, default=20)
    parser.add_argument("--keys", type=int, default=150)
    args = parser.parse_args()
    t.BIN = os.path.abspath(args.bin)
    # Login failures would slow the logins down: one user per console.
    for i in range(args.consoles):
        t.USERS[f"bench{i}"] = ("desk", f"bench-pass-{i}")
    service = t.Service_()
    try:
        service.lay()
        pid = service.quarvel.pid
        time.sleep(0.5)
        issue(service.pms_port, "WARMUP", "0001")

        def phase(label, consoles):
            latencies, lines, fromRequest = [], [], []
            for k in range(args.keys):
                room = f"{k:04d}"
                started, ended = issue(service.pms_port, f"BENCH{label}{k}", room)
                latencies.append(ended - started)
                if consoles:
                    deadline = time.monotonic() + 5
                    while time.monotonic() < deadline and not all(room in c.seen for c in consoles):
                        time.sleep(0.002)
                    # From the key's answer to the PMS; the line is written just before it.
                    lines.extend(max(0.0, c.seen.get(room, deadline) - ended) for c in consoles)
                    fromRequest.extend(c.seen.get(room, deadline) - started for c in consoles)
                    for c in consoles:
                        c.seen.pop(room, None)
            return latencies, (lines, fromRequest)

        rss_before = rss_kib(pid)
        none, _ = phase("N", [])
        consoles = [Console(service, f"bench{i}", f"bench-pass-{i}") for i in range(args.consoles)]
        for c in consoles:
            c.start()
        time.sleep(1)
        # The recent lines each console got first hold the first phase's rooms.
        for c in consoles:
            c.seen.clear()
        rss_watching = rss_kib(pid)
        watched, (lines, fromRequest) = phase("W", consoles)
        rss_after = rss_kib(pid)

        p99_none, p99_watched = percentile(none, 99) * 1000, percentile(watched, 99) * 1000
        line_p99 = percentile(lines, 99) * 1000
        print(f"keys per phase: {args.keys}; consoles watching: {args.consoles}")
        print(f"issue latency, none watching:  p50 {statistics.median(none) * 1000:7.1f} ms  p99 {p99_none:7.1f} ms")
        print(f"issue latency, {args.consoles} watching:    p50 {statistics.median(watched) * 1000:7.1f} ms  "
              f"p99 {p99_watched:7.1f} ms  ({(p99_watched / p99_none - 1) * 100:+.1f} %)")
        print(f"answer to the line at each console (0: the line came first): p50 {statistics.median(lines) * 1000:.1f} ms  "
              f"p99 {line_p99:.1f} ms  max {max(lines) * 1000:.1f} ms")
        print(f"request sent to the line at each console (the encoder's write included): "
              f"p50 {statistics.median(fromRequest) * 1000:.1f} ms  p99 {percentile(fromRequest, 99) * 1000:.1f} ms")
        print(f"service RSS: {rss_before} KiB before, {rss_watching} KiB with the consoles attached, "
              f"{rss_after} KiB after the keys: {(rss_after - rss_before) / args.consoles:.0f} KiB per console")
        met = p99_watched <= p99_none * 1.05 and line_p99 <= 1000
        print("targets met" if met else "targets missed")
        return 0 if met else 1
    finally:
        service.close()


if __name__ == "__main__":
    sys.exit(main())
