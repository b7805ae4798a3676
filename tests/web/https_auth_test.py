#!/usr/bin/env python3
"""The cloud key operation's Basic login against a real quarvel on encoder-sim:
wrong passwords from the PMS's own address (as behind a reverse proxy, where
every request comes from one) are slowed down without ever holding up or
refusing the right one.

Usage: https_auth_test.py QUARVEL QUARVELCTL ENCODER_SIM PMS_SEND [unittest arguments]
"""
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

    def test_wrong_passwords_are_paused_and_never_hold_up_the_right_one(self):
        wrong = []
        guesses = [threading.Thread(target=lambda: wrong.append(self.timed_post(basic(password="guess"))))
                   for _ in range(3)]
        for guess in guesses:
            guess.start()
        time.sleep(0.3)
        # The first right login of this run, checked (after the guesses in line) and served, never refused.
        status, answer, _, _ = self.timed_post(None)
        self.assertEqual((status, answer["responseCode"]), (201, "UR"), answer)
        for guess in guesses:
            guess.join()
        # Two failures of the address are held for their pause; past that the third is told to wait.
        statuses = sorted(s for s, _, _, _ in wrong)
        self.assertEqual(statuses, [401, 401, 429], wrong)
        for status, _, retry_after, took in wrong:
            if status == 401:
                self.assertGreaterEqual(took, 0.9)
            else:
                self.assertGreaterEqual(int(retry_after), 1)

        # Accepted once, the same authorization is not checked again: at once, whatever fails around it.
        status, _, _, elapsed = self.timed_post(None)
        self.assertEqual(status, 201)
        self.assertLess(elapsed, 0.5)
        # One after another, each failure waits longer.
        took = [self.timed_post(basic(password="guess%d" % i))[3] for i in range(3)]
        self.assertGreaterEqual(took[0], 0.9)
        self.assertGreaterEqual(took[1], 1.9)
        self.assertGreaterEqual(took[2], 3.9)
        self.assertIn("授权失败", self.service.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
