#!/usr/bin/env python3
"""The cloud PMS key operation with real parts: quarvel --headless on
encoder-sim, HTTPS on loopback with a throw-away certificate made by the
openssl command, and Python's own HTTP client as the cloud PMS.

Usage: https_test.py QUARVEL QUARVELCTL ENCODER_SIM PMS_SEND [unittest arguments]
"""
import base64
import http.client
import json
import os
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

QUARVEL, QUARVELCTL, ENCODER_SIM, PMS_SEND = sys.argv[1:5]
del sys.argv[1:5]

HOTEL = "H1"
PATH = "/fof/v1/hotels/%s/roomKeysOutbound" % HOTEL
USER, PASSWORD = "lock", "s3cret pass"
# The lock's time zone, so that the conversion from UTC shows on the card.
TZ = "Asia/Shanghai"


def make_certificate(folder, days=365):
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", os.path.join(folder, "key.pem"), "-out", os.path.join(folder, "cert.pem"),
         "-days", str(days), "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True)


class EncoderSim:
    def __init__(self, folder, name):
        self.link = os.path.join(folder, name)
        self.trace = os.path.join(folder, name + ".trace")
        self.process = subprocess.Popen([ENCODER_SIM, "--link", self.link, "--trace", self.trace],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        assert self.process.stdout.readline().startswith("ready ")

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline()
        assert reply.startswith("ok "), reply

    def blocks_written(self):
        """The guest card blocks written, as the frames carry them."""
        blocks = []
        with open(self.trace) as f:
            for line in f:
                if line.startswith("rx "):
                    frame = bytes.fromhex(line[3:].strip())
                    if len(frame) == 30 and frame[1] == 0x33:
                        blocks.append(frame[2:20])
        return blocks

    def stop(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


class Service:
    """quarvel --headless in a folder of its own, with its HTTPS address from the control status."""

    def __init__(self, folder, ini, env_tz=TZ):
        self.folder = folder
        if ini is not None:
            with open(os.path.join(folder, "Option.ini"), "w", newline="") as f:
                f.write(ini.replace("\n", "\r\n"))
        subprocess.run([QUARVEL, "--init-db", "--home", folder], check=True, capture_output=True)
        self.err = open(os.path.join(folder, "quarvel.err"), "w+")
        self.process = subprocess.Popen([QUARVEL, "--headless", "--home", folder], stdout=subprocess.DEVNULL,
                                        stderr=self.err, env=dict(os.environ, TZ=env_tz))

    def status(self):
        out = subprocess.run([QUARVELCTL, "--home", self.folder, "status", "--json"], capture_output=True, text=True)
        return json.loads(out.stdout) if out.returncode == 0 else None

    def wait_listening(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("quarvel ended: " + self.stderr())
            status = self.status()
            if status and "https" in status:
                host, port = status["https"]["listen"].rsplit(":", 1)
                return int(port)
            time.sleep(0.05)
        raise AssertionError("no HTTPS server in the status: " + self.stderr())

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.err.name) as f:
            return f.read()

    def log(self):
        text = ""
        for name in sorted(os.listdir(self.folder)):
            if name.endswith(".LOG"):
                with open(os.path.join(self.folder, name), "rb") as f:
                    text += f.read().decode("gbk", "replace")
        return text

    def stop(self, signal=True):
        if signal:
            self.process.terminate()
        status = self.process.wait(20)
        self.err.close()
        return status


def key_body(**fields):
    body = {"keyType": "New", "encoderId": "1", "encoderTerminal": "FO1", "roomKeyType": "HardKey",
            "keyUserType": "Guest", "keyRequestTime": "2026-12-16T16:16:10.295Z", "roomId": "206", "noOfKeys": 1,
            "reservationIdList": [{"id": "16400", "type": "Reservation"}],
            "keyValidityStart": "2026-12-16T06:00:00.000Z", "keyValidityEnd": "2040-12-18T03:00:00.000Z",
            "userId": "CLERK1"}
    for name, value in fields.items():
        if value is None:
            body.pop(name, None)
        else:
            body[name] = value
    return body


def raw_answer(sock):
    """The one answer on a connection, read to the connection's end: status, body (JSON when it reads), Content-Type."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {name.strip().lower(): value.strip() for name, _, value in (line.partition(":") for line in lines[1:])}
    try:
        body = json.loads(body)
    except ValueError:
        pass
    return int(lines[0].split()[1]), body, headers.get("content-type")


def basic(user=USER, password=PASSWORD):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class Fixture(unittest.TestCase):
    """Two encoders on encoder-sim; the service with its HTTPS server on a free loopback port."""

    extra = ""
    listen = "127.0.0.1:0"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name + "/"
        make_certificate(self.dir)
        self.sims = [EncoderSim(self.dir, "enc1"), EncoderSim(self.dir, "enc2")]
        for sim in self.sims:
            sim.command("blank")
        ini = ("[SysOption]\nDoorlockPortNo=0\n"
               "[DoorlockOption]\nPortName=%s\nCurrentCardNo=0\nUseNativeDoorlockDb=1\nSaveDoorlockRecord=1\n[Encoder2]\nPortName=%s\nId=BACK\n"
               "[HttpsServer]\nListen=%s\nCertificate=cert.pem\nPrivateKey=key.pem\nHotelId=%s\n"
               "ApiUser=%s\n%s" % (self.sims[0].link, self.sims[1].link, self.listen, HOTEL, USER, self.extra))
        with open(self.dir + "Option.ini", "w", newline="") as f:
            f.write(ini.replace("\n", "\r\n"))
        # The password as the hotel's IT sets it: one line on standard input.
        done = subprocess.run([QUARVEL, "--set-api-password", "--home", self.dir], input=PASSWORD + "\n",
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.dir + "Option.ini", newline="") as f:
            ini = f.read()
        self.assertIn("ApiPassword=$argon2id$", ini)
        self.service = Service(self.dir, None)
        self.port = self.service.wait_listening()
        self.context = ssl.create_default_context(cafile=self.dir + "cert.pem")

    def tearDown(self):
        self.assertEqual(self.service.stop(), 0, self.service.stderr())
        for sim in self.sims:
            sim.stop()
        self.tmp.cleanup()

    def connection(self):
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=25)

    def post(self, body, auth=None, path=PATH, conn=None, content_type="application/json"):
        own = conn is None
        conn = conn or self.connection()
        payload = body if isinstance(body, (str, bytes)) else json.dumps(body)
        headers = {"Content-Type": content_type} if content_type else {}
        if auth is not False:
            headers["Authorization"] = auth or basic()
        conn.request("POST", path, payload, headers)
        response = conn.getresponse()
        data = response.read()
        if own:
            conn.close()
        try:
            answer = json.loads(data)
        except ValueError:
            answer = data
        return response.status, answer, response

    def assert_error_body(self, status, answer, content_type, expected):
        self.assertEqual(status, expected, answer)
        self.assertEqual(content_type, "application/json;charset=UTF-8")
        self.assertEqual(set(answer), {"type", "title", "status", "detail"})
        self.assertEqual(answer["status"], expected)

    def db(self, sql, *args):
        with sqlite3.connect(self.dir + "Client.db") as db:
            return db.execute(sql, args).fetchall()


def bcd(block, first, count=5):
    return " ".join("%02X" % b for b in block[first:first + count])


class KeyOperation(Fixture):
    def test_every_request_and_its_answer(self):
        err = lambda status, detail: (status, None, detail)
        cases = [
            # (what, body, auth, path, HTTP status, responseCode, text in responseText or detail)
            ("no authorization", key_body(), False, PATH, 401, None, "Basic authorization is required"),
            ("wrong password", key_body(), basic(password="guess"), PATH, 401, None, "wrong"),
            ("another hotel", key_body(), None, "/fof/v1/hotels/H2/roomKeysOutbound", 404, None, "hotel H2"),
            ("not JSON", "keyType=New", None, PATH, 400, None, "not JSON"),
            ("not an object", "[1]", None, PATH, 400, None, "not a JSON object"),
            ("keyType missing", key_body(keyType=None), None, PATH, 400, None, "keyType is missing"),
            ("encoderTerminal missing", key_body(encoderTerminal=None), None, PATH, 400, None, "encoderTerminal"),
            ("noOfKeys a string", key_body(noOfKeys="1"), None, PATH, 400, None, "noOfKeys must be an integer"),
            ("keyType not in the contract", key_body(keyType="Master"), None, PATH, 400, None, "Master"),
            ("date-time that does not read", key_body(keyValidityEnd="18.12.2040"), None, PATH, 400, None,
             "keyValidityEnd"),
            ("one-shot", key_body(keyType="OneShot"), None, PATH, 201, "UR", "One-shot"),
            ("modify stay", key_body(keyType="ModifyStay"), None, PATH, 201, "UR", "online lock"),
            ("room move", key_body(keyType="RoomMove"), None, PATH, 201, "UR", "online lock"),
            ("mobile key", key_body(roomKeyType="MobileKey"), None, PATH, 201, "UR", "HardKey"),
            ("two keys", key_body(noOfKeys=2), None, PATH, 201, "UR", "noOfKeys 1"),
            ("end passed", key_body(keyValidityStart="2020-01-01T10:00:00Z", keyValidityEnd="2020-01-02T10:00:00Z"),
             None, PATH, 201, "UR", "has passed"),
            ("end before start", key_body(keyValidityStart="2041-01-01T10:00:00Z"), None, PATH, 201, "UR",
             "before it starts"),
            ("room that does not convert", key_body(roomId="12A"), None, PATH, 201, "UR", "room map"),
            ("end past the card's years", key_body(keyValidityEnd="2100-01-02T11:00:00Z"), None, PATH, 201, "UR",
             "2000 to 2099"),
            ("no room", key_body(roomId=None), None, PATH, 201, "UR", "roomId"),
            ("unknown encoder", key_body(encoderId="9"), None, PATH, 201, "UR", "Unknown encoder 9"),
            ("encoder 2 by number, not by its id", key_body(encoderId="2"), None, PATH, 201, "UR", "Unknown encoder 2"),
            ("remove: no key can be ended from here", key_body(keyType="Remove"), None, PATH, 201, "UR", "newer key"),
            ("staff key", key_body(keyUserType="Staff"), None, PATH, 201, "UR", "keyUserType"),
            ("further rooms", key_body(additionalRooms=[{"roomId": "207"}]), None, PATH, 201, "UR", "additionalRooms"),
            ("key options", key_body(keyOptions=[{"keyOptionsCode": "POOL"}]), None, PATH, 201, "UR", "keyOptions"),
            ("request time that does not read", key_body(keyRequestTime="now"), None, PATH, 400, None, "keyRequestTime"),
        ]
        for what, body, auth, path, status, code, text in cases:
            with self.subTest(what):
                got, answer, response = self.post(body, auth, path)
                self.assertEqual(got, status, answer)
                self.assertTrue(response.getheader("Content-Type").startswith("application/json"))
                if status == 201:
                    self.assertEqual(answer["responseCode"], code, answer)
                    self.assertIn(text, answer["responseText"])
                    for field in ("roomId", "encoderTerminal", "roomKeyType", "keyUserType", "keyValidityStart",
                                  "keyValidityEnd", "keyCreationTime"):
                        self.assertIn(field, answer)
                    self.assertEqual(answer["encoderTerminal"], body.get("encoderTerminal"))
                else:
                    self.assertEqual(set(answer), {"type", "title", "status", "detail"})
                    self.assertEqual(answer["status"], status)
                    self.assertIn(text, answer["detail"])
                    if status == 401:
                        self.assertTrue(response.getheader("WWW-Authenticate").startswith("Basic "))
        # Nothing above reached an encoder.
        self.assertEqual(self.sims[0].blocks_written(), [])

        # The keys that are made, on encoder 1 and on encoder 2 by its id.
        status, answer, _ = self.post(key_body())
        self.assertEqual((status, answer["responseCode"]), (201, "OK"), answer)
        self.assertEqual(answer["keyTrack"], [{"keyTrack2": "1"}])
        self.assertEqual(answer["userId"], "CLERK1")
        self.assertEqual(answer["reservationIdList"], [{"id": "16400", "type": "Reservation"}])
        # UTC 03:00 is 11:00 in the lock's zone: the card's check-out; the answer says it in UTC again.
        block = self.sims[0].blocks_written()[0]
        self.assertEqual(bcd(block, 8), "40 12 18 11 00")
        self.assertEqual(answer["keyValidityEnd"], "2040-12-18T03:00:00.000Z")
        self.assertEqual(self.db("select RegisterId, RoomNo from T_IssueCardRecord where CardNo='1'"),
                         [("16400", "000206")])
        status, answer, _ = self.post(key_body(encoderId="BACK", roomId="305"))
        self.assertEqual(answer["responseCode"], "OK", answer)
        self.assertEqual(len(self.sims[1].blocks_written()), 1)

        # Read: the card on encoder 1 is card 1 of room 206.
        status, answer, _ = self.post(key_body(keyType="Read", roomId=None, keyValidityStart=None,
                                               keyValidityEnd=None))
        self.assertEqual((answer["responseCode"], answer["roomId"]), ("OK", "206"), answer)
        self.assertEqual(answer["keyTrack"], [{"keyTrack2": "1"}])
        self.assertEqual(answer["keyValidityEnd"], "2040-12-18T03:00:00.000Z")
        self.assertEqual(answer["reservationIdList"], [{"id": "16400", "type": "Reservation"}])
        self.assertEqual(answer["keyValidityStart"], answer["keyCreationTime"][:17] + "00.000Z")
        # Card numbers repeat, serials do not: another valid key of number 1 changes nothing.
        self.db("insert into T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,"
                " CheckOutTime, IsCopy, GuestName, OpratingTime) select '999', CardNo, '000999', CardType,"
                " LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord"
                " where CardNo='1'")
        status, answer, _ = self.post(key_body(keyType="Read", roomId=None, keyValidityStart=None,
                                               keyValidityEnd=None))
        self.assertEqual((answer["responseCode"], answer["roomId"]), ("OK", "206"), answer)

        # The encoder's outcomes, told so that the clerk knows what to do.
        for command, text in [("remove", "No card on encoder 1"), ("foreign", "another system"),
                              ("silent", "may have written the card: read it")]:
            with self.subTest(command):
                self.sims[0].command(command)
                status, answer, _ = self.post(key_body())
                self.assertEqual((status, answer["responseCode"]), (201, "RY"), answer)
                self.assertIn(text, answer["responseText"])

        log = self.service.log()
        self.assertIn("房间(206)发卡成功", log)
        self.assertIn('"userId":"CLERK1"', log)
        self.assertIn('"encoderTerminal":"FO1"', log)
        status = self.service.status()
        self.assertRegex(status["https"]["last_request"], r"POST %s 201 127\.0\.0\.1$" % PATH)
        self.assertTrue(status["https"]["tls"])
        self.assertGreaterEqual(status["cards_today"], 2)

    def test_the_body_must_be_json(self):
        cases = [
            # (Content-Type, HTTP status)
            ("application/json", 201),
            ("application/json;charset=UTF-8", 201),
            ("Application/JSON ; charset=utf-8", 201),
            (None, 415),
            ("text/plain", 415),
            ("application/x-www-form-urlencoded", 415),
            ("application/jsonp", 415),
        ]
        conn = self.connection()  # a refusal leaves the keep-alive connection usable
        for content_type, status in cases:
            with self.subTest(content_type):
                got, answer, response = self.post(key_body(keyType="Remove"), content_type=content_type, conn=conn)
                if status == 201:
                    self.assertEqual((got, answer["responseCode"]), (201, "UR"), answer)
                else:
                    self.assert_error_body(got, answer, response.getheader("Content-Type"), 415)
                    self.assertIn(content_type or "no Content-Type", answer["detail"])
        conn.close()

    def test_duplicate_carries_the_first_cards_check_in(self):
        conn = self.connection()  # one keep-alive connection, as the PMS keeps it
        status, answer, _ = self.post(key_body(), conn=conn)
        self.assertEqual(answer["responseCode"], "OK", answer)
        # The stay's first card was cut earlier: the duplicate carries that check-in, not now.
        self.db("update T_Room set LastCheckInTime='2026-05-01 14:00:00.000' where RoomNo='000206'")
        self.db("update T_CardKey set CheckInTime='2026-05-01 14:00:00.000' where RoomNo='000206'")
        status, answer, _ = self.post(key_body(keyType="Duplicate"), conn=conn)
        self.assertEqual(answer["responseCode"], "OK", answer)
        blocks = self.sims[0].blocks_written()
        self.assertEqual(len(blocks), 2)
        self.assertEqual(bcd(blocks[1], 3), "26 05 01 14 00")
        self.assertEqual(answer["keyValidityStart"], "2026-05-01T06:00:00.000Z")
        self.assertEqual(self.db("select IsCopy from T_IssueCardRecord where CardNo='2'"), [(1,)])
        conn.close()

    def check_ins(self, count):
        """The check-ins (bytes 3 to 7) of the blocks written on encoder 1, and the serial of the last."""
        blocks = self.sims[0].blocks_written()
        self.assertEqual(len(blocks), count)
        return [bcd(block, 3) for block in blocks], bcd(blocks[-1], 13, 3).replace(" ", "")

    def test_a_replacing_key_ends_the_one_before_and_a_key_in_advance_waits(self):
        # New, then Lost within the same minute: the lost card's check-in is taken, so the new card
        # carries the next minute and ends it at the door; a duplicate carries the first one's.
        kinds = ["New", "Lost", "ReEncode", "Lost"]
        answers = []
        for kind in kinds:
            status, answer, _ = self.post(key_body(keyType=kind))
            self.assertEqual(answer["responseCode"], "OK", answer)
            answers.append(answer)
        check_ins, _ = self.check_ins(4)
        minute = lambda text: time.mktime(time.strptime(text, "%y %m %d %H %M")) // 60
        first, lost, copy, lost2 = check_ins
        self.assertEqual(minute(lost), minute(first) + 1, check_ins)
        self.assertEqual(copy, lost)  # a ReEncode leaves the earlier keys as they are
        self.assertEqual(minute(lost2), minute(lost) + 1, check_ins)
        # The answers give the validity as written: whole minutes, the Lost key's a minute later.
        starts = [a["keyValidityStart"] for a in answers]
        self.assertTrue(all(s.endswith(":00.000Z") for s in starts), starts)
        self.assertNotEqual(starts[0], starts[1])

        # A stay that starts tomorrow: the card opens tomorrow, not now.
        tomorrow = time.strftime("%Y-%m-%dT06:00:00Z", time.gmtime(time.time() + 86400))
        status, answer, _ = self.post(key_body(roomId="305", keyValidityStart=tomorrow))
        self.assertEqual(answer["responseCode"], "OK", answer)
        check_ins, _ = self.check_ins(5)
        local = time.strftime("%y %m %d 14 00", time.gmtime(time.time() + 86400))  # 06:00 UTC is 14:00 here
        self.assertEqual(check_ins[-1], local)
        self.assertEqual(answer["keyValidityStart"], tomorrow.replace(":00Z", ":00.000Z"))
        # A key for today's guest of that room does not end the one made in advance, and says so.
        status, answer, _ = self.post(key_body(roomId="305", reservationIdList=[{"id": "7", "type": "Reservation"}]))
        self.assertEqual(answer["responseCode"], "OK", answer)
        self.assertIn("made in advance", answer["responseText"])
        # A copy for the stay made in advance opens at its start too, not now.
        status, answer, _ = self.post(key_body(roomId="305", keyType="Duplicate", keyValidityStart=tomorrow))
        self.assertEqual(answer["responseCode"], "OK", answer)
        check_ins, _ = self.check_ins(7)
        self.assertEqual(check_ins[-1], local)

    def test_a_key_that_ends_before_it_opens_is_not_made(self):
        later = time.time() + 180
        cases = [
            # Within one minute of the card, half a minute from its start.
            (time.strftime("%Y-%m-%dT%H:%M:00Z", time.gmtime(later)), time.strftime("%Y-%m-%dT%H:%M:30Z", time.gmtime(later)),
             ["ends before it opens"]),
            # Ending within the current minute (or already past, should the minute turn meanwhile).
            (None, time.strftime("%Y-%m-%dT%H:%M:59Z", time.gmtime()), ["ends before it opens", "has passed"]),
        ]
        for start, end, texts in cases:
            with self.subTest(end):
                status, answer, _ = self.post(key_body(keyValidityStart=start, keyValidityEnd=end) if start
                                              else key_body(keyValidityEnd=end))
                self.assertEqual(answer["responseCode"], "UR", answer)
                self.assertTrue(any(t in answer["responseText"] for t in texts), answer)
        self.assertEqual(self.sims[0].blocks_written(), [])
        self.assertEqual(self.db("select count(*) from T_IssueCardRecord"), [(0,)])

    def test_a_read_names_the_key_by_the_cards_serial(self):
        self.assertEqual(self.post(key_body())[1]["responseCode"], "OK")
        read = key_body(keyType="Read", roomId=None, keyValidityStart=None, keyValidityEnd=None)
        status, answer, _ = self.post(read)
        self.assertEqual((answer["responseCode"], answer["roomId"]), ("OK", "206"), answer)
        for field in ("keyValidityStart", "keyValidityEnd"):
            self.assertRegex(answer[field], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:00\.000Z$", field)
        self.assertRegex(answer["keyCreationTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z$")
        # A card whose write answer was lost reads as the key it may hold.
        self.sims[0].command("silent")
        status, answer, _ = self.post(key_body(roomId="808"))
        self.assertEqual(answer["responseCode"], "RY", answer)
        status, answer, _ = self.post(read)
        self.assertEqual((answer["responseCode"], answer["roomId"]), ("OK", "808"), answer)
        self.assertIn("not confirmed", answer["responseText"])
        # Cards that name no key: none of the request's room, validity or stay comes back.
        for command, text in [("blank", "blank card"), ("card 12 34 56", "no key record"),
                              ("card 0A 00 01", "another system")]:
            with self.subTest(command):
                self.sims[0].command(command)
                status, answer, _ = self.post(dict(read, roomId="206", keyValidityStart="2026-12-16T06:00:00Z"))
                self.assertEqual(answer["responseCode"], "OK", answer)
                self.assertIn(text, answer["responseText"])
                self.assertEqual((answer["roomId"], answer["keyValidityStart"], answer["keyValidityEnd"]), ("", "", ""))
                self.assertNotIn("reservationIdList", answer)
        self.sims[0].command("remove")
        status, answer, _ = self.post(dict(read, roomId="206"))
        self.assertEqual((answer["responseCode"], answer["roomId"]), ("RY", ""), answer)

    def test_a_busy_encoder_is_answered_at_once_and_two_encoders_work_together(self):
        for sim in self.sims:
            sim.command("delay 700")
        results = {}

        def key(name, body):
            started = time.monotonic()
            status, answer, _ = self.post(body)
            results[name] = (answer["responseCode"], time.monotonic() - started, answer.get("responseText", ""))

        # The holder's own words are not English.
        first = threading.Thread(target=key, args=("first", key_body(encoderTerminal="前台一", userId="王芳")))
        first.start()
        time.sleep(0.3)  # the first holds encoder 1 now
        key("second", key_body(roomId="207"))
        first.join()
        self.assertEqual(results["first"][0], "OK", results)
        self.assertEqual(results["second"][0], "BY", results)
        self.assertIn("busy", results["second"][2])
        self.assertTrue(results["second"][2].isascii(), results)
        # Answered at once, not after the first key.
        self.assertLess(results["second"][1], results["first"][1])
        self.assertEqual(len(self.sims[0].blocks_written()), 1)

        # Two encoders at once: each key as long as one alone, not one after the other.
        threads = [threading.Thread(target=key, args=("one", key_body())),
                   threading.Thread(target=key, args=("two", key_body(encoderId="BACK")))]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        together = time.monotonic() - started
        self.assertEqual((results["one"][0], results["two"][0]), ("OK", "OK"), results)
        self.assertLess(together, results["one"][1] + results["two"][1] - 0.3, results)

    def test_pms_send_plays_the_cloud_pms(self):
        base = ["--room-key", "https://127.0.0.1:%d" % self.port, "--hotel", HOTEL, "--user", USER,
                "--cacert", self.dir + "cert.pem"]
        env = dict(os.environ, PMS_PASSWORD=PASSWORD)
        done = subprocess.run([PMS_SEND] + base + ["--room", "206", "--reservation", "16400", "--user-id", "C1"],
                              capture_output=True, text=True, env=env, timeout=30)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        status, body = done.stdout.split("\n", 1)
        self.assertEqual(status, "HTTP 201")
        self.assertEqual(json.loads(body)["keyTrack"], [{"keyTrack2": "1"}])
        with open(self.dir + "read.json", "w") as f:
            json.dump(key_body(keyType="Read", roomId=None), f)
        done = subprocess.run([PMS_SEND] + base + ["--json", self.dir + "read.json"], capture_output=True, text=True,
                              env=env, timeout=30)
        self.assertEqual(json.loads(done.stdout.split("\n", 1)[1])["roomId"], "206", done.stdout)
        # A wrong password: the answer is printed, the status says it failed.
        done = subprocess.run([PMS_SEND] + base, capture_output=True, text=True, env=dict(env, PMS_PASSWORD="x"),
                              timeout=30)
        self.assertEqual((done.returncode, done.stdout.split("\n")[0]), (1, "HTTP 401"))


class Bounds(Fixture):
    def raw_tls(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        return self.context.wrap_socket(sock, server_hostname="127.0.0.1")

    def test_a_slow_client_does_not_hold_the_server(self):
        head = b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\n"
        stalls = [
            # (what, what is sent before it stalls, HTTP status, in its detail)
            ("header", head, 408, "header did not arrive"),
            ("body", head + b"Authorization: " + basic().encode() +
             b"\r\nContent-Type: application/json\r\nContent-Length: 300\r\n\r\n" + json.dumps(key_body()).encode()[:100],
             408, "body did not arrive"),
            # Refused as announced, without waiting for a body it will not read.
            ("body announced past 64 KiB", head + b"Content-Length: 70000\r\n\r\n", 413, "64 KiB"),
        ]
        slow = {}
        for what, sent, _, _ in stalls:
            slow[what] = self.raw_tls()
            slow[what].sendall(sent)
        started = time.monotonic()
        status, answer, _ = self.post(key_body(keyType="Remove"))
        self.assertEqual((status, answer["responseCode"]), (201, "UR"))
        self.assertLess(time.monotonic() - started, 5)
        # Each slow one gets its error by its part's 10 s, and its connection ends (the worker is free).
        for what, _, expected, detail in stalls:
            with self.subTest(what):
                status, answer, content_type = raw_answer(slow[what])
                slow[what].close()
                self.assert_error_body(status, answer, content_type, expected)
                self.assertIn(detail, answer["detail"])
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(self.sims[0].blocks_written(), [])

    def test_past_the_bounds_the_client_gets_its_http_error(self):
        # Past an address's 128 connections, its one that has sent nothing the longest makes room;
        # past its 16 handshakes, its oldest handshake. Neither costs the new connection anything.
        def closed(sock):
            sock.settimeout(5)
            try:
                return sock.recv(4096) == b""
            except (ssl.SSLError, ConnectionResetError):
                return True
        held = [self.raw_tls() for _ in range(128)]
        extra = self.raw_tls()
        extra.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(extra.recv(4096).startswith(b"HTTP/1.1 404"))
        self.assertTrue(closed(held[0]))
        for s in held + [extra]:
            s.close()
        stalled = []
        for _ in range(16):
            stalled.append(socket.create_connection(("127.0.0.1", self.port), timeout=30))
            stalled[-1].sendall(b"\x16\x03")
        fresh = self.raw_tls()
        self.assertTrue(closed(stalled[0]))
        for s in stalled + [fresh]:
            s.close()
        cases = [
            # (what, path, authorization, body, HTTP status)
            ("a body past 64 KiB", PATH, None, key_body(userId="x" * 70000), 413),
            ("a URI past 8 KiB", PATH + "?" + "q" * 10000, None, key_body(), 414),
            ("a URI past the header's 16 KiB", PATH + "?" + "q" * 20000, None, key_body(), 414),
            ("a header past its 16 KiB", PATH, "Basic " + "A" * 20000, key_body(), 431),
        ]
        for what, path, auth, body, expected in cases:
            with self.subTest(what):
                status, answer, response = self.post(body, auth, path)
                self.assert_error_body(status, answer, response.getheader("Content-Type"), expected)
        # A chunked body past 64 KiB in one chunk: its length is known only once read.
        body = json.dumps(key_body(userId="x" * 66000)).encode()
        sock = self.raw_tls()
        sock.sendall(b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic().encode() +
                     b"\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                     b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
        status, answer, content_type = raw_answer(sock)
        sock.close()
        self.assert_error_body(status, answer, content_type, 413)
        # A body framed two ways, or compressed, is refused before it is read (a compressed one
        # would be unpacked whole before its size is known).
        body = json.dumps(key_body()).encode()
        head = (b"POST " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic().encode() +
                b"\r\nContent-Type: application/json\r\n")
        framings = [
            ("two lengths", b"Content-Length: %d\r\nContent-Length: 3\r\n" % len(body), 400),
            ("a length and chunks", b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % len(body), 400),
            ("a transfer coding not served", b"Transfer-Encoding: identity, chunked\r\n", 400),
            ("compressed", b"Content-Length: %d\r\nContent-Encoding: gzip\r\n" % len(body), 415),
            ("coded twice", b"Content-Length: %d\r\nContent-Encoding: identity\r\nContent-Encoding: gzip\r\n" % len(body),
             415),
            # Read by its leading digits, a length would leave the body to be taken for the next request.
            ("a length in hex", b"Content-Length: 0x%x\r\n" % len(body), 400),
            ("two lengths in one line", b"Content-Length: %d, 5\r\n" % len(body), 400),
        ]
        for what, headers, expected in framings:
            with self.subTest(what):
                sock = self.raw_tls()
                sock.sendall(head + headers + b"\r\n" + body)
                status, answer, content_type = raw_answer(sock)
                sock.close()
                self.assert_error_body(status, answer, content_type, expected)
        self.assertEqual(self.sims[0].blocks_written(), [])


class NotAllowed(Fixture):
    """Loopback peers are always allowed: the client comes from the machine's own outward address."""
    extra = "AllowedHosts=203.0.113.9\n"
    listen = "0.0.0.0:0"

    def test_an_address_not_allowed_gets_no_tls_handshake(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.connect(("203.0.113.9", 9))  # no packet: the route's source address
            own = probe.getsockname()[0]
        except OSError:
            own = "127.0.0.1"
        finally:
            probe.close()
        if own.startswith("127."):
            self.skipTest("this machine has no address but loopback")
        self.context.check_hostname = False  # the certificate names 127.0.0.1
        # Closed at connect: no TLS byte, no answer, and one log line for a burst.
        for _ in range(5):
            conn = http.client.HTTPSConnection(own, self.port, context=self.context, timeout=25)
            with self.assertRaises(OSError):
                self.post(key_body(), conn=conn)
            conn.close()
        self.assertEqual(self.service.log().count("refused " + own + " at connect"), 1, self.service.log())
        self.assertEqual(self.sims[0].blocks_written(), [])


class StartUp(unittest.TestCase):
    def start(self, https_section, make_cert=True):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        folder = tmp.name + "/"
        if make_cert:
            make_certificate(folder)
            os.mkdir(folder + "other")
            make_certificate(folder + "other")
        sim = EncoderSim(folder, "enc")
        self.addCleanup(sim.stop)
        service = Service(folder, "[SysOption]\nDoorlockPortNo=0\n[DoorlockOption]\nPortName=%s\n[HttpsServer]\n%s"
                          % (sim.link, https_section))
        return service, folder

    def test_settings_that_cannot_serve_are_a_clear_start_up_error(self):
        cases = [
            ("Listen=127.0.0.1:0\nCertificate=missing.pem\nPrivateKey=key.pem\n",
             "the certificate %smissing.pem cannot be read (No such file or directory)"),
            ("Listen=127.0.0.1:0\nCertificate=key.pem\nPrivateKey=key.pem\n", "holds no PEM certificate"),
            # A key of another certificate: said as such, not as "no PEM private key".
            ("Listen=127.0.0.1:0\nCertificate=cert.pem\nPrivateKey=other/key.pem\n",
             "the private key %sother/key.pem does not belong to the certificate %scert.pem"),
            ("Listen=0.0.0.0:0\n", "is not a loopback address and no Certificate is set"),
            ("Listen=8443\n", "is not address:port"),
        ]
        for section, message in cases:
            with self.subTest(section):
                service, folder = self.start(section)
                self.assertEqual(service.stop(signal=False), 1)
                self.assertIn("quarvel: HTTPS server not started: ", service.stderr())
                self.assertIn(message.replace("%s", folder), service.stderr())

    def wait_for(self, service, text):
        deadline = time.monotonic() + 15
        while text not in service.stderr() and time.monotonic() < deadline:
            time.sleep(0.05)
        return service.stderr()

    def test_settings_that_serve_nothing_are_a_start_up_notice(self):
        cases = [
            # (section, what stderr says)
            ("Listen=127.0.0.1:0\nCertificate=cert.pem\nPrivateKey=key.pem\nHotelId=H1\nApiUser=lock\n"
             "ApiPassword=secret\n",
             "ApiPassword is not an Argon2 hash (a password written there as it is?): every key request is "
             "answered 401; set the password with quarvel --set-api-password"),
            ("Listen=127.0.0.1:0\nCertificate=cert.pem\nPrivateKey=key.pem\nConsole=1\n",
             "the console has no users yet: add one with quarvel --console-user add NAME --role admin"),
            ("Listen=\nConsole=1\n", "Console=1, but Listen is empty: the browser console is served by the HTTPS server"),
        ]
        for section, notice in cases:
            with self.subTest(section):
                service, folder = self.start(section)
                self.assertIn(notice, self.wait_for(service, notice))
                self.assertEqual(service.stop(), 0)

    def test_a_path_or_method_not_served_says_what_is(self):
        service, folder = self.start("Listen=127.0.0.1:0\nCertificate=cert.pem\nPrivateKey=key.pem\nHotelId=H1\n")
        port = service.wait_listening()
        for method, path in [("GET", PATH), ("POST", "/fof/v1/roomKeysOutbound")]:
            with self.subTest(method + " " + path):
                conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                                   context=ssl.create_default_context(cafile=folder + "cert.pem"))
                conn.request(method, path, "{}" if method == "POST" else None)
                response = conn.getresponse()
                self.assertEqual(response.status, 404)
                detail = json.loads(response.read())["detail"]
                conn.close()
                self.assertIn(method + " " + path + " is not served here", detail)
                self.assertIn("POST [base path]/fof/v1/hotels/{hotelId}/roomKeysOutbound", detail)
        self.assertEqual(service.stop(), 0)

    def test_pms_send_says_what_to_do_when_there_is_no_answer(self):
        service, folder = self.start("Listen=127.0.0.1:0\nCertificate=cert.pem\nPrivateKey=key.pem\nHotelId=H1\n")
        port = service.wait_listening()
        xml_port = service.status()["listener"]["port"]
        free = socket.socket()
        free.bind(("127.0.0.1", 0))  # bound, never listening: refused
        self.addCleanup(free.close)
        cert = folder + "cert.pem"
        cases = [
            # (URL, extra arguments, what stderr says)
            ("https://127.0.0.1:%d" % port, [], "the server's certificate is not trusted: give the certificate"),
            ("https://127.0.0.1:%d" % port, ["--cacert", folder + "missing.pem"],
             "the --cacert file %smissing.pem is missing, unreadable" % folder),
            ("https://127.0.0.1:%d" % free.getsockname()[1], ["--cacert", cert], "nothing listens at"),
            ("http://127.0.0.1:%d" % port, [], "an HTTPS port takes https://, not http://"),
            ("https://127.0.0.1:%d" % xml_port, ["--cacert", cert], "that port does not speak HTTPS"),
        ]
        env = dict(os.environ, PMS_PASSWORD="x")
        for url, extra, message in cases:
            with self.subTest(url + " " + " ".join(extra)):
                done = subprocess.run([PMS_SEND, "--room-key", url, "--hotel", "H1", "--user", "lock",
                                       "--key-type", "Remove"] + extra, capture_output=True, text=True, env=env,
                                      timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(message, done.stderr)
        env.pop("PMS_PASSWORD")
        done = subprocess.run([PMS_SEND, "--room-key", "https://127.0.0.1:%d" % port, "--hotel", "H1", "--user",
                               "lock", "--cacert", cert, "--key-type", "Remove"], capture_output=True, text=True,
                              env=env, timeout=30)
        self.assertIn("PMS_PASSWORD is not set: --user lock is sent with an empty password", done.stderr)
        self.assertEqual(done.stdout.split("\n")[0], "HTTP 401")
        self.assertEqual(service.stop(), 0)

    def test_without_the_server_no_http_library_is_loaded(self):
        service, folder = self.start("Listen=\n")
        deadline = time.monotonic() + 10
        while service.status() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertNotIn("https", service.status())
        with open("/proc/%d/maps" % service.process.pid) as f:
            maps = f.read()
        self.assertNotIn("quarvel-web.so", maps)
        self.assertNotIn("libcpp-httplib", maps)
        self.assertEqual(service.stop(), 0)

    def test_plain_http_on_loopback_for_a_reverse_proxy(self):
        service, folder = self.start("Listen=127.0.0.1:0\nHotelId=H1\nBasePath=/lock\n", make_cert=False)
        port = service.wait_listening()
        self.assertFalse(service.status()["https"]["tls"])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", "/lock" + PATH, "{}", {"Content-Type": "application/json"})
        response = conn.getresponse()
        # No password set: every key request is refused, behind the proxy's base path too.
        self.assertEqual(response.status, 401)
        self.assertIn("--set-api-password", service.stderr())
        self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
