#!/usr/bin/env python3
"""The cloud key operation's Basic login against a real quarvel on encoder-sim:
wrong passwords from the PMS's own address (as behind a reverse proxy, where
every request comes from one) are slowed down without ever holding up or
refusing the right one.

Usage: https_auth_test.py QUARVEL QUARVELCTL ENCODER_SIM PMS_SEND [unittest arguments]
"""
import http.client
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_test import Fixture, basic, key_body  # noqa: E402  (takes the four programs from sys.argv)


class BasicLogin(Fixture):
    def timed_post(self, auth):
        started = time.monotonic()
        status, answer, response = self.post(key_body(keyType="Remove"), auth)
        return status, answer, response.getheader("Retry-After"), time.monotonic() - started

    def guesses(self, count):
        """Wrong passwords sent side by side from this address: started threads and their answers."""
        answers = []
        threads = [threading.Thread(target=lambda i=i: answers.append(self.timed_post(basic(password="guess%d" % i))))
                   for i in range(count)]
        for thread in threads:
            thread.start()
        return threads, answers

    def test_wrong_passwords_are_paused_and_never_refuse_or_hold_up_the_right_one(self):
        threads, wrong = self.guesses(3)
        for thread in threads:
            thread.join()
        # The right password from the same address (a proxy's, say) is checked and served, not refused.
        status, answer, _, _ = self.timed_post(None)
        self.assertEqual((status, answer["responseCode"]), (201, "UR"), answer)
        # Two failures of the address were held for their pause; past that the third was told to wait.
        self.assertEqual(sorted(s for s, _, _, _ in wrong), [401, 401, 429], wrong)
        for status, _, retry_after, took in wrong:
            if status == 401:
                self.assertGreaterEqual(took, 0.9)
            else:
                self.assertGreaterEqual(int(retry_after), 1)

        # While new guesses wait out their pause, the right one is answered at once.
        threads, _ = self.guesses(2)
        time.sleep(0.3)
        status, _, _, elapsed = self.timed_post(None)
        self.assertEqual(status, 201)
        self.assertLess(elapsed, 0.5)
        for thread in threads:
            thread.join()
        # The address's third failure in a row waits longer than its first.
        self.assertGreaterEqual(self.timed_post(basic(password="again"))[3], 3.9)
        self.assertIn("授权失败", self.service.log())

    def test_guesses_from_elsewhere_queued_for_their_check_do_not_hold_up_the_pms(self):
        done = []
        lock = threading.Lock()

        def guess(i):
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=60,
                                               source_address=("127.0.0.2", 0))
            status, _, _ = self.post(key_body(keyType="Remove"), basic(password="guess%d" % i), conn=conn)
            conn.close()
            with lock:
                done.append(status)

        def told_to_wait():
            with lock:
                return done.count(429)

        # Fewer than the server's workers: the PMS's request must not find them all taken.
        threads = [threading.Thread(target=guess, args=(i,)) for i in range(10)]
        for thread in threads:
            thread.start()
        time.sleep(0.3)
        before = told_to_wait()
        status, _, _, _ = self.timed_post(None)
        self.assertEqual(status, 201)
        during = told_to_wait() - before
        for thread in threads:
            thread.join()
        after = told_to_wait() - before - during
        # Guesses answered at once after their check (429) show the order of the checks: the PMS's
        # came next, at most the one under way and one more before it, while most were still in line.
        self.assertGreaterEqual(after, 3, done)
        self.assertLessEqual(during, 2, done)


if __name__ == "__main__":
    unittest.main(verbosity=2)
