#!/usr/bin/env python3
"""What the programs tell a newcomer when something is in the way: quarvelctl
shut out of the control socket, and a listener port another program holds.

Usage: messages_test.py QUARVEL QUARVELCTL [unittest arguments]
"""
import grp
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

QUARVEL, QUARVELCTL = sys.argv[1:3]
del sys.argv[1:3]


class Messages(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.folder = self.tmp.name + "/"

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to act as another user")
    def test_quarvelctl_names_the_group_of_the_socket_that_shuts_it_out(self):
        os.chmod(self.tmp.name, 0o755)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        path = self.folder + "quarvel.sock"
        server.bind(path)
        server.listen()
        group = grp.getgrgid(os.getgid()).gr_name
        os.chmod(path, 0o660)
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUARVELCTL, "--home",
                               self.folder, "status"], capture_output=True, text=True, timeout=10)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("not allowed; the socket is open to its owner root and the members of its group %s "
                      "(add a user to it: sudo adduser NAME %s" % (group, group), done.stderr)
        self.assertNotIn("(quarvel)", done.stderr)

    def test_a_listener_port_in_use_names_its_setting_and_the_remedy(self):
        held = socket.socket()
        self.addCleanup(held.close)
        held.bind(("0.0.0.0", 0))
        held.listen()
        port = held.getsockname()[1]
        with open(self.folder + "Option.ini", "w", newline="") as f:
            f.write("[SysOption]\r\nDoorlockPortNo=%d\r\n[DoorlockOption]\r\nPortName=%snone\r\n" % (port, self.folder))
        done = subprocess.run([QUARVEL, "--headless", "--home", self.folder], capture_output=True, text=True,
                              timeout=30, env=dict(os.environ, LC_ALL="en_US.UTF-8"))
        self.assertEqual(done.returncode, 1, done.stderr)
        # The listener's own line stays as it was; the notice says which setting and what to do.
        self.assertIn("Could not bind socket on port %d: Address already in use" % port, done.stderr)
        self.assertIn("port %d is held by another program (Option.ini [SysOption] DoorlockPortNo=%d): stop that "
                      "program (another quarvel?), or set a free port there, then start again" % (port, port),
                      done.stderr)
        log = "".join(open(self.folder + name, "rb").read().decode("gbk")
                      for name in os.listdir(self.folder) if name.endswith(".LOG"))
        self.assertIn("端口%d已被其他程序占用（Option.ini [SysOption] DoorlockPortNo=%d）" % (port, port), log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
