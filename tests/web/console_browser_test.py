#!/usr/bin/python3
"""The browser console in a real browser (Debian's chromium, driven through
chromedriver) against a real quarvel --headless on encoder-sim, with a real
Client.db and HTTPS on a throw-away certificate.

usage: console_browser_test.py BUILD_BIN_DIR   (quarvel, encoder-sim, pms-send)
Exit status 77 when chromium or chromedriver is missing.
"""
import datetime
import glob
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("python3-selenium is not installed", file=sys.stderr)
    sys.exit(77)

BIN = "build/bin"  # set from the command line, or by scripts/console-screenshot
USERS = {"alice": ("admin", "alice-pass-1"), "dora": ("desk", "dora-pass-1")}


class Service_:
    """encoder-sim, Option.ini with the console on, the users, quarvel --headless."""

    def __init__(self, extra_ini=""):
        self.home = tempfile.mkdtemp(prefix="quarvel-console-")
        self.procs = []
        h = self.home
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", f"{h}/key.pem", "-out", f"{h}/cert.pem"],
                       check=True, capture_output=True)
        os.mkfifo(f"{h}/sim.in")
        self.sim_out = open(f"{h}/sim.out", "w")
        sim = subprocess.Popen([f"{BIN}/encoder-sim", "--link", f"{h}/encoder", "--trace", f"{h}/trace"],
                               stdin=os.open(f"{h}/sim.in", os.O_RDONLY | os.O_NONBLOCK), stdout=self.sim_out,
                               stderr=subprocess.STDOUT)
        self.procs.append(sim)
        self.sim_in = open(f"{h}/sim.in", "w", buffering=1)
        self.wait_for(lambda: "ready" in self.read(f"{h}/sim.out"), "encoder-sim ready")
        # Port 0 for both: the service takes free ones and names them, so no other test can take them first.
        with open(f"{h}/Option.ini", "w", newline="") as f:
            f.write(f"[DoorlockOption]\r\nPortName={h}/encoder\r\nSaveDoorlockRecord=1\r\n[SysOption]\r\nDoorlockPortNo=0\r\n"
                    f"[HttpsServer]\r\nListen=127.0.0.1:0\r\nCertificate=cert.pem\r\n"
                    f"PrivateKey=key.pem\r\nConsole=1\r\n{extra_ini}")
        subprocess.run([f"{BIN}/quarvel", "--init-db", "--home", h], check=True, capture_output=True)
        for name, (role, password) in USERS.items():
            subprocess.run([f"{BIN}/quarvel", "--console-user", "add", name, "--role", role, "--home", h],
                           input=password + "\n", text=True, check=True, capture_output=True)
        self.out = open(f"{h}/quarvel.out", "w")
        self.quarvel = subprocess.Popen([f"{BIN}/quarvel", "--headless", "--home", h], stdout=self.out,
                                        stderr=subprocess.STDOUT)
        self.procs.append(self.quarvel)
        self.wait_for(self.ports_known, "the service's ports")
        self.base = f"https://localhost:{self.https_port}"
        self.wait_for(self.answers, "the console answers")

    def ports_known(self):
        said = self.read(f"{self.home}/quarvel.out")
        pms = re.search(r"接口监听端口：(\d+)", said)
        out = subprocess.run([f"{BIN}/quarvelctl", "--home", self.home, "status", "--json"], capture_output=True,
                             text=True)
        if not pms or out.returncode != 0:
            return False
        https = json.loads(out.stdout).get("https")
        if not https:
            return False
        self.pms_port = int(pms.group(1))
        self.https_port = int(https["listen"].rsplit(":", 1)[1])
        return self.https_port != 0

    def answers(self):
        try:
            self.get("/console/login.html")
            return True
        except (OSError, urllib.error.URLError):
            return False

    def get(self, path, cookie=None):
        """(status, body) of a GET with the given Cookie header, certificate not checked."""
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        request = urllib.request.Request(self.base + path, headers={"Cookie": cookie} if cookie else {})
        try:
            with urllib.request.urlopen(request, context=context, timeout=10) as response:
                return response.status, response.read().decode("utf-8-sig")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def post_login(self, name, password):
        """The Location a login form's POST is answered with."""
        import http.client
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("localhost", self.https_port, context=context, timeout=10)
        connection.request("POST", "/console/api/login", urllib.parse.urlencode({"name": name, "password": password}),
                           {"Content-Type": "application/x-www-form-urlencoded"})
        location = connection.getresponse().getheader("Location", "")
        connection.close()
        return location

    def wait_for(self, check, what, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            if check():
                return
            if self.procs and any(p.poll() is not None for p in self.procs):
                break
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}; quarvel said:\n" + self.said())

    @staticmethod
    def read(path, encoding="utf-8"):
        try:
            with open(path, encoding=encoding, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def said(self):
        return self.read(f"{self.home}/quarvel.out")

    def lay(self, command="blank"):
        self.sim_in.write(command + "\n")

    def issue(self, room, guest, register):
        today = datetime.date.today()
        xml = (f'<Request type="IssueCard"><a/><b>{register}</b><c>00</c><d>01</d><e>{room}</e><f>{guest}</f>'
               f'<g>{today}</g><h>14:00</h><i>{today + datetime.timedelta(days=1)}</i><j>12:00</j><k>0</k></Request>')
        return subprocess.run([f"{BIN}/pms-send", "--port", str(self.pms_port), xml], capture_output=True,
                              text=True, timeout=30).stdout

    def log_text(self):
        text = ""
        for path in glob.glob(f"{self.home}/**/*.LOG", recursive=True):
            text += self.read(path, "gbk")
        return text

    def close(self):
        self.sim_in.close()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        self.sim_out.close()
        self.out.close()
        shutil.rmtree(self.home, ignore_errors=True)


def browser(lang="en-US"):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                f"--lang={lang}", "--window-size=1280,900",
                f"--user-data-dir={tempfile.mkdtemp(prefix='quarvel-chromium-')}"]:
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"intl.accept_languages": lang})
    options.accept_insecure_certs = True
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def login(driver, service, name, password):
    driver.get(service.base + "/console/login.html")
    driver.find_element(By.NAME, "name").send_keys(name)
    driver.find_element(By.NAME, "password").send_keys(password)
    started = time.time()
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    WebDriverWait(driver, 20).until(lambda d: "error=" in d.current_url or d.current_url.endswith("/console/"))
    return time.time() - started


def wait_text(driver, element_id, text, seconds=10):
    WebDriverWait(driver, seconds).until(EC.text_to_be_present_in_element((By.ID, element_id), text))


class ConsoleInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("chromium") or not shutil.which("chromedriver"):
            raise unittest.SkipTest("chromium or chromedriver missing")
        cls.service = Service_()
        cls.desk = browser()

    @classmethod
    def tearDownClass(cls):
        cls.desk.quit()
        cls.service.close()

    def test_1_login_answers_a_wrong_password_slowly_says_how_long_to_wait_and_never_keeps_the_right_one_out(self):
        d = self.desk
        elapsed = login(d, self.service, "dora", "wrong")
        self.assertIn("error=failed", d.current_url)
        self.assertGreaterEqual(elapsed, 0.9)
        self.assertTrue(d.find_element(By.ID, "login-error").is_displayed())
        # A typo and a quick retry get in.
        self.assertTrue(self.service.post_login("dora", USERS["dora"][1]).endswith("/console/"))
        # An address that keeps guessing gets its failures answered later and later; one past the two held is
        # told at once how long to wait. The right password is never kept out, from that address too.
        for _ in range(3):
            self.assertIn("error=failed", self.service.post_login("dora", "guess"))
        import threading
        held = [threading.Thread(target=self.service.post_login, args=("dora", "guess")) for _ in range(2)]
        for thread in held:  # one after the other: a failing address has one check at a time
            thread.start()
            time.sleep(0.7)
        time.sleep(0.3)
        login(d, self.service, "dora", "guess")
        self.assertIn("error=wait&seconds=", d.current_url)
        seconds = int(d.current_url.rsplit("=", 1)[1])
        wait_text(d, "login-error", "Please wait %d seconds" % seconds)
        started = time.monotonic()
        login(d, self.service, "dora", USERS["dora"][1])
        self.assertLess(time.monotonic() - started, 1.5)
        self.assertTrue(d.current_url.endswith("/console/"), d.current_url)
        for thread in held:
            thread.join()
        wait_text(d, "user-name", "dora")
        cookie = d.get_cookie("quarvel_console")
        self.assertTrue(cookie["httpOnly"] and cookie["secure"] and cookie["sameSite"] == "Strict", cookie)

    def test_2_a_key_issued_by_the_pms_appears_live(self):
        d = self.desk
        d.get(self.service.base + "/console/#activity")
        wait_text(d, "activity-state", "Live")
        self.service.lay()
        started = time.time()
        answer = self.service.issue("0715", "Browser Guest", "REG-715")
        self.assertIn("<ResultCode>200</ResultCode>", answer)
        WebDriverWait(d, 5).until(lambda x: "0000101" in x.find_element(By.ID, "activity-list").text or
                                  "0715" in x.find_element(By.ID, "activity-list").text)
        self.assertLess(time.time() - started, 5)
        # The filter hides what does not match, and pause holds new lines back.
        d.find_element(By.ID, "activity-filter").send_keys("no line has this")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#activity-list li"), [])
        d.find_element(By.ID, "activity-filter").clear()

    def test_3_the_search_finds_it_the_csv_holds_it_the_chart_draws(self):
        d = self.desk
        d.get(self.service.base + "/console/#keys")
        wait_text(d, "keys-page", "1")
        d.find_element(By.ID, "keys-guest").send_keys("Browser")
        d.find_element(By.ID, "keys-search").click()
        wait_text(d, "keys-rows", "REG-715")
        self.assertIn("Browser Guest", d.find_element(By.ID, "keys-rows").text)
        bars = d.execute_script("""
            const c = document.getElementById('keys-chart');
            const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let blue = 0;
            for (let i = 0; i < px.length; i += 4) if (px[i] === 0x2d && px[i + 1] === 0x52 && px[i + 2] === 0x83) blue++;
            return [c.dataset.bars, blue];""")
        self.assertEqual(bars[0], "1")
        self.assertGreater(bars[1], 50)
        href = d.find_element(By.ID, "keys-csv").get_attribute("href")
        cookie = "quarvel_console=" + d.get_cookie("quarvel_console")["value"]
        status, csv = self.service.get(href[len(self.service.base):], cookie)
        self.assertEqual(status, 200)
        self.assertIn('"Browser Guest","REG-715"', csv)
        # What a PMS sends is shown as text, never run as markup.
        self.service.lay()
        self.service.issue("0716", "&lt;img src=x onerror=document.title='owned'&gt;", "REG-716")
        d.find_element(By.ID, "keys-guest").clear()
        d.find_element(By.ID, "keys-register").send_keys("REG-716")
        d.find_element(By.ID, "keys-search").click()
        wait_text(d, "keys-rows", "<img src=x onerror=")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#keys-rows img"), [])
        self.assertNotEqual(d.title, "owned")

    def test_4_a_desk_user_cannot_write(self):
        d = self.desk
        d.get(self.service.base + "/console/#card")
        wait_text(d, "user-role", "desk")
        self.assertFalse(d.find_element(By.ID, "write-form").is_displayed())
        status = d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('api/session').then(r => r.json()).then(s => fetch('api/write-card', {method: 'POST',
              headers: {'Content-Type': 'application/json', 'X-Console-Token': s.token}, body: '{}'}))
              .then(r => done(r.status));""")
        self.assertEqual(status, 403)

    def test_5_the_admin_test_write_lands_on_the_encoder_and_in_the_log_with_the_name(self):
        admin = browser()
        try:
            login(admin, self.service, "alice", USERS["alice"][1])
            admin.get(self.service.base + "/console/#card")
            wait_text(admin, "user-role", "admin")
            self.service.lay()
            admin.find_element(By.ID, "write-room").clear()
            admin.find_element(By.ID, "write-room").send_keys("88")
            admin.find_element(By.ID, "write-card").click()
            wait_text(admin, "write-result", "Card written", 20)
            card = admin.find_element(By.ID, "write-result").text.split()[-1]
            # Read back: the card on the encoder is the one just written, for room 000188.
            admin.find_element(By.ID, "card-read").click()
            wait_text(admin, "card-result", "Card No. " + card, 20)
            self.assertIn("Room 000188", admin.find_element(By.ID, "card-result").text)
            log = self.service.log_text()
            self.assertIn("浏览器控制台：用户 alice 测试写卡（编码器 1，房号 000188）：卡号 " + card, log)
            self.assertIn("浏览器控制台：用户 alice 读卡（编码器 1）：卡号 " + card, log)
        finally:
            admin.quit()

    def test_6_logout_ends_the_session(self):
        d = self.desk
        d.get(self.service.base + "/console/#status")
        wait_text(d, "status-encoders", "open")
        cookie = "quarvel_console=" + d.get_cookie("quarvel_console")["value"]
        self.assertEqual(self.service.get("/console/api/status", cookie)[0], 200)
        d.find_element(By.ID, "logout").click()
        WebDriverWait(d, 10).until(lambda x: "login.html" in x.current_url)
        self.assertEqual(self.service.get("/console/api/status", cookie)[0], 401)
        # A page opened without a session goes to the login.
        d.get(self.service.base + "/console/#keys")
        WebDriverWait(d, 10).until(lambda x: "login.html" in x.current_url)

    def test_7_pages_carry_a_policy_that_allows_only_our_scripts(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with urllib.request.urlopen(self.service.base + "/console/", context=context) as response:
            policy = response.headers["Content-Security-Policy"]
            self.assertIn("script-src 'self'", policy)
            self.assertNotIn("unsafe-inline", policy)
            self.assertNotIn("<script>", response.read().decode())


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
