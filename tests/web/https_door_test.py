#!/usr/bin/env python3
"""The HTTPS door from outside: slow and idle clients from many addresses, the
console's traffic beside the key operation, strict request parsing, exact
paths, TLS suites, a trusted reverse proxy and event streams' threads. Real
parts: quarvel --headless on encoder-sim, real sockets on loopback (other
127.0.0.x source addresses for other peers), a throw-away certificate.

Usage: https_door_test.py QUARVEL QUARVELCTL ENCODER_SIM PMS_SEND [unittest arguments]
"""
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_test as base  # noqa: E402  (takes its four arguments from sys.argv)
from https_test import PATH, Fixture, Service, basic, key_body  # noqa: E402


def tasks(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def read_all(sock, limit=10):
    """Everything the server sends until it closes (or `limit` seconds pass)."""
    sock.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError, ssl.SSLError):
        pass
    return data


class Door(Fixture):
    extra = "Console=1\n"

    def setUp(self):
        super().setUp()
        self.key_conn = None

    def raw_tls(self, source="127.0.0.1"):
        sock = socket.socket()
        sock.settimeout(30)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", self.port))
        return self.context.wrap_socket(sock, server_hostname="127.0.0.1")

    def timed_keys(self, count=3):
        """The time of each of `count` keys (Remove: no card), each asserted answered 201."""
        times = []
        for _ in range(count):
            started = time.monotonic()
            status, answer, _ = self.post(key_body(keyType="Remove"))
            times.append(time.monotonic() - started)
            self.assertEqual((status, answer.get("responseCode") if isinstance(answer, dict) else answer), (201, "UR"))
        return times

    def test_slow_and_idle_peers_do_not_hold_the_key(self):
        head = b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\n"
        held = []
        # 50 peers that stall in their handshake, 50 that send their header a byte at a time,
        # each from an address of its own.
        for i in range(100):
            sock = socket.socket()
            sock.bind(("127.0.0.%d" % (i + 2), 0))
            sock.connect(("127.0.0.1", self.port))
            if i < 50:
                sock.sendall(b"\x16\x03")
                held.append(sock)
            else:
                held.append(self.context.wrap_socket(sock, server_hostname="127.0.0.1"))
        stop = threading.Event()

        def drip():
            for at in range(len(head)):
                for sock in held[50:]:
                    try:
                        sock.sendall(head[at:at + 1])
                    except OSError:
                        pass
                if stop.wait(0.5):
                    return

        dripper = threading.Thread(target=drip)
        dripper.start()
        try:
            self.assertLess(max(self.timed_keys()), 2)
            # 100 idle TLS connections from the PMS's own address (a NAT in front of it).
            idle = [self.raw_tls() for _ in range(100)]
            self.assertLess(max(self.timed_keys()), 2)
            # 100 kept console connections that fetched the login page.
            kept = []
            for i in range(100):
                conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=25,
                                                   source_address=("127.0.1.%d" % (i + 2), 0))
                conn.request("GET", "/console/login.html")
                response = conn.getresponse()
                response.read()
                self.assertEqual(response.status, 200)
                kept.append(conn)
            self.assertLess(max(self.timed_keys()), 2)
        finally:
            stop.set()
            dripper.join()
        for sock in held + idle:
            sock.close()
        for conn in kept:
            conn.close()

    def test_a_request_that_does_not_read_strictly_is_400_and_ends_the_connection(self):
        body = json.dumps(key_body(keyType="Remove")).encode()
        auth = b"Authorization: " + basic().encode() + b"\r\n"
        json_type = b"Content-Type: application/json\r\n"
        post = b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\n"
        # Served if the connection went on after the refusal: a 404 on the same connection.
        hidden = b"GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("chunks and a length, a request hidden after the last chunk",
             post + auth + json_type + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + hidden),
            ("a length with a sign", post + auth + json_type + b"Content-Length: +%d\r\n\r\n" % len(body) + body),
            ("two authorizations", post + auth + b"Authorization: Basic eDp5\r\n" + json_type +
             b"Content-Length: %d\r\n\r\n" % len(body) + body),
            ("two hosts", post + b"Host: y\r\n" + auth + json_type + b"Content-Length: %d\r\n\r\n" % len(body) + body),
            ("two content types", post + auth + json_type + b"Content-Type: text/plain\r\n" +
             b"Content-Length: %d\r\n\r\n" % len(body) + body),
            ("two spaces in the request line", b"GET  /console/login.html HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("a request line with more", b"GET /console/login.html HTTP/1.1 x\r\nHost: x\r\n\r\n"),
            ("no version", b"GET /console/login.html\r\nHost: x\r\n\r\n"),
            ("a target without a slash", b"GET console/login.html HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("a folded header line", b"GET /console/login.html HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n"),
            ("a space before the colon", b"GET /console/login.html HTTP/1.1\r\nHost : x\r\n\r\n"),
            ("a bare line feed", b"GET /console/login.html HTTP/1.1\nHost: x\r\n\r\n"),
            ("a control byte in a value", b"GET /console/login.html HTTP/1.1\r\nHost: x\x01\r\n\r\n"),
            ("a path that is not UTF-8", b"GET /console/%ff HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("a control byte in the path", b"GET /x%1b%5b31mRED%0aFORGED HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("an overlong UTF-8 slash", b"GET /console/%c0%af HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("an encoded slash before the key's name",
             b"POST " + PATH.replace("/roomKeysOutbound", "%2FroomKeysOutbound").encode() + b" HTTP/1.1\r\nHost: x\r\n" +
             auth + json_type + b"Content-Length: %d\r\n\r\n" % len(body) + body),
            ("HTTP/1.1 without a host", b"GET /console/login.html HTTP/1.1\r\n\r\n"),
        ]
        for what, request in cases:
            with self.subTest(what):
                sock = self.raw_tls()
                sock.sendall(request + hidden)
                data = read_all(sock)
                sock.close()
                self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data[:200])
                self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)
                self.assertIn(b"Connection: close", data)
        self.assertEqual(self.sims[0].blocks_written(), [])
        # A burst of unreadable paths is one log line, and no JSON error of the log's own.
        for _ in range(50):
            sock = self.raw_tls()
            sock.sendall(b"GET /%ff%fe HTTP/1.1\r\nHost: x\r\n\r\n")
            read_all(sock)
            sock.close()
        log = self.service.log()
        self.assertLessEqual(log.count("does not read"), 3, log)
        self.assertNotIn("json.exception", log + self.service.stderr())
        self.assertNotIn("FORGED", log + json.dumps(self.service.status()))

    def test_the_key_is_served_at_its_exact_path_only(self):
        for path in ["/console" + PATH, "/" + PATH, "/x" + PATH, PATH + "/", PATH.replace("/fof", "/fof/")]:
            with self.subTest(path):
                status, answer, _ = self.post(key_body(keyType="Remove"), path=path)
                self.assertEqual(status, 404, answer)
        status, answer, _ = self.post(key_body(keyType="Remove"))
        self.assertEqual((status, answer["responseCode"]), (201, "UR"))

    def test_tls_1_2_offers_aead_suites_only_and_answers_carry_hsts(self):
        for suites, served in [("ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:AES256-SHA:AES128-SHA256:"
                                "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384", False),
                               ("ECDHE-ECDSA-AES128-GCM-SHA256", True), ("ECDHE-ECDSA-CHACHA20-POLY1305", True)]:
            with self.subTest(suites):
                context = ssl.create_default_context(cafile=self.dir + "cert.pem")
                context.maximum_version = ssl.TLSVersion.TLSv1_2
                context.set_ciphers(suites)
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                try:
                    tls = context.wrap_socket(sock, server_hostname="127.0.0.1")
                    tls.close()
                    self.assertTrue(served)
                except ssl.SSLError:
                    sock.close()
                    self.assertFalse(served)
        conn = self.connection()
        conn.request("GET", "/console/login.html")
        response = conn.getresponse()
        response.read()
        conn.close()
        self.assertIn("max-age=", response.getheader("Strict-Transport-Security", ""))

    def test_event_streams_have_threads_of_their_own_that_end_with_them(self):
        subprocess.run([base.QUARVEL, "--console-user", "add", "dora", "--role", "desk", "--home", self.dir],
                       input="dora-pass-1\n", text=True, check=True, capture_output=True)
        def session():
            conn = self.connection()
            conn.request("POST", "/console/api/login",
                         urllib.parse.urlencode({"name": "dora", "password": "dora-pass-1"}),
                         {"Content-Type": "application/x-www-form-urlencoded",
                          "Origin": "https://127.0.0.1:%d" % self.port})
            response = conn.getresponse()
            response.read()
            conn.close()
            cookie = "; ".join(value.split(";")[0] for name, value in response.getheaders()
                               if name.lower() == "set-cookie")
            self.assertTrue(cookie, response.getheaders())
            return cookie
        # A user may watch with 3 streams a session and 6 in all.
        cookies = [session(), session()]
        pid = self.service.process.pid
        before = tasks(pid)
        streams = []
        for i in range(6):
            sock = self.raw_tls()
            sock.sendall(b"GET /console/api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                         cookies[i % 2].encode() + b"\r\n\r\n")
            self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200"))
            streams.append(sock)
        # The key is not behind them.
        self.assertLess(max(self.timed_keys(1)), 2)
        during = tasks(pid)
        self.assertGreaterEqual(during, before + 6)
        for sock in streams:
            sock.close()
        deadline = time.monotonic() + 10
        while tasks(pid) > during - 6 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(tasks(pid), during - 6)


class Proxy(unittest.TestCase):
    """Plain HTTP on loopback behind a trusted proxy: the client is the forwarded address."""

    def start(self, section):
        import tempfile
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        folder = tmp.name + "/"
        sim = base.EncoderSim(folder, "enc")
        self.addCleanup(sim.stop)
        service = Service(folder, "[SysOption]\nDoorlockPortNo=0\n[DoorlockOption]\nPortName=%s\n[HttpsServer]\n"
                          "Listen=127.0.0.1:0\nHotelId=H1\n%s" % (sim.link, section))
        return service, service.wait_listening()

    def ask(self, port, forwarded, source="127.0.0.1"):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
        headers = {"Content-Type": "application/json", "Authorization": basic()}
        if forwarded is not None:
            headers["X-Forwarded-For"] = forwarded
        conn.request("POST", "/lock" + PATH, "{}", headers)
        response = conn.getresponse()
        response.read()
        conn.close()
        return response.status

    def test_a_trusted_proxy_forwards_the_client_address(self):
        service, port = self.start("BasePath=/lock\nTrustedProxies=127.0.0.1\nAllowedHosts=198.51.100.7\n")
        cases = [
            # (X-Forwarded-For, the TCP peer, status, the client the server saw)
            ("198.51.100.7", "127.0.0.1", 401, "198.51.100.7"),
            # The rightmost address that is not a trusted proxy; what the client wrote before it is not believed.
            ("203.0.113.5, 198.51.100.7, 127.0.0.1", "127.0.0.1", 401, "198.51.100.7"),
            ("198.51.100.7, 203.0.113.5", "127.0.0.1", 403, None),
            ("not an address", "127.0.0.1", 400, None),
            # Not from the proxy: the header is the client's own words, and the peer (loopback) is the client.
            ("198.51.100.9", "127.0.0.2", 401, "127.0.0.2"),
        ]
        for forwarded, source, status, client in cases:
            with self.subTest(forwarded + " from " + source):
                self.assertEqual(self.ask(port, forwarded, source), status)
                if client:
                    self.assertTrue(service.status()["https"]["last_request"].endswith(" 401 " + client),
                                    service.status()["https"])
        # The base path is the proxy's: the operation is not served without it.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", PATH, "{}", {"Content-Type": "application/json", "X-Forwarded-For": "198.51.100.7"})
        self.assertEqual(conn.getresponse().status, 404)
        conn.close()
        self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
