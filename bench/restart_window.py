#!/usr/bin/env python3
"""How long a PHP-FPM pool runs without the agent's protection after the agent
comes (back): the time from the agent's start until the first request that the
agent's settings block, and how many requests went through unblocked
meanwhile. Two cases:

  start    the pool starts while no agent listens; the agent starts later
  restart  the agent is stopped while the pool serves, for OUTAGE seconds,
           then started again

Each request runs a fresh copy of a script that deletes itself; the agent's
settings ask about self-deletion and its rules block it.

    unshare -n bench/restart_window.py [OUTAGE_SECONDS]

Run as root, in a network namespace of its own (the agent's address is fixed
per namespace). VP_BENCH_MODULE names another build of the module to measure
(the default is out/modules/vorlixprotect.so); VP_BENCH_AGENT the dev agent.
"""
import glob
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = os.environ.get("VP_BENCH_MODULE", os.path.join(TOP, "out/modules/vorlixprotect.so"))
AGENT = os.environ.get("VP_BENCH_AGENT", os.path.join(TOP, "out/tools/agent/vorlix-dev-agent"))
GIVE_UP_S = 60.0
INTERVAL_S = 0.05


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fcgi_bench import exchange  # noqa: E402  (one FastCGI request)


def fcgi(path, script):
    params = {"SCRIPT_FILENAME": script, "SCRIPT_NAME": "/s.php", "REQUEST_METHOD": "GET",
              "REQUEST_URI": "/s.php", "QUERY_STRING": "", "SERVER_PROTOCOL": "HTTP/1.1",
              "GATEWAY_INTERFACE": "CGI/1.1", "REMOTE_ADDR": "192.0.2.10", "SERVER_NAME": "bench",
              "HTTP_HOST": "bench", "DOCUMENT_ROOT": "/", "REDIRECT_STATUS": "200"}
    got = exchange(path, params, timeout=30)
    out = b""
    while len(got) >= 8:
        _, kind, _, length, padding = struct.unpack("!BBHHB", got[:7])
        if kind == 6:
            out += got[8:8 + length]
        got = got[8 + length + padding:]
    return out.decode(errors="replace")


class Bench:
    def __init__(self, work):
        self.work = work
        self.fpm = None
        self.agent = None
        self.n = 0
        rules = {"settings": {"config_id": 5, "send_self_deletion": True},
                 "rules": [{"name": "self-deletion", "flag": "is_self_deletion", "action": "block"}]}
        with open(os.path.join(work, "rules.json"), "w") as f:
            json.dump(rules, f)
        with open(os.path.join(work, "template.php"), "w") as f:
            f.write("<?php unlink(__FILE__); echo 'deleted';\n")

    def start_agent(self):
        self.agent = subprocess.Popen([AGENT, "--brief", "--rules", os.path.join(self.work, "rules.json")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # listening once a connection is accepted
        address = "\0/tmp/vorlix-agent.socket"
        for _ in range(200):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(address)
                s.close()
                return
            except OSError:
                time.sleep(0.01)
            finally:
                s.close()
        raise SystemExit("the agent did not start")

    def stop_agent(self):
        if self.agent is not None:
            self.agent.send_signal(signal.SIGTERM)
            self.agent.wait()
            self.agent = None

    def start_fpm(self):
        sock = os.path.join(self.work, "fpm.sock")
        conf = os.path.join(self.work, "fpm.conf")
        with open(conf, "w") as f:
            f.write("[global]\nerror_log = %s/fpm.log\ndaemonize = no\n[www]\nlisten = %s\n"
                    "pm = static\npm.max_children = 2\ncatch_workers_output = no\n" % (self.work, sock))
        fpm = sorted(glob.glob("/usr/sbin/php-fpm8.*"))[0]
        self.fpm = subprocess.Popen([fpm, "-n", "-R", "-d", "extension=" + MODULE, "-y", conf, "-F"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(600):
            if os.path.exists(sock):
                return sock
            time.sleep(0.05)
        raise SystemExit("PHP-FPM did not start")

    def stop_fpm(self):
        if self.fpm is not None:
            self.fpm.send_signal(signal.SIGQUIT)
            self.fpm.wait()
            self.fpm = None

    def blocked(self, sock):
        """One request; True when the agent's rule stopped the script."""
        self.n += 1
        script = os.path.join(self.work, "victim-%d.php" % self.n)
        shutil.copy(os.path.join(self.work, "template.php"), script)
        body = fcgi(sock, script)
        kept = os.path.exists(script)
        if kept:
            os.unlink(script)
        return kept and "malware detected" in body

    def until_blocked(self, sock, since):
        passed = 0
        while time.monotonic() - since < GIVE_UP_S:
            if self.blocked(sock):
                return time.monotonic() - since, passed
            passed += 1
            time.sleep(INTERVAL_S)
        return None, passed


def show(name, result):
    seconds, passed = result
    took = "more than %.0f s" % GIVE_UP_S if seconds is None else "%.2f s" % seconds
    print("%-8s first block %s after the agent started; %d requests went through unblocked" %
          (name, took, passed))


def main():
    outage = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    print("module %s, requests every %.0f ms" % (MODULE, INTERVAL_S * 1000))
    work = tempfile.mkdtemp(prefix="vp-restart-")
    b = Bench(work)
    try:
        sock = b.start_fpm()
        time.sleep(0.5)
        b.start_agent()
        show("start", b.until_blocked(sock, time.monotonic()))
        b.stop_agent()
        b.stop_fpm()

        # a pool that started with the agent there and runs by its settings
        b.start_agent()
        sock = b.start_fpm()
        if b.until_blocked(sock, time.monotonic())[0] is None:
            raise SystemExit("the pool never ran by the agent's settings")
        b.stop_agent()
        stopped = time.monotonic()
        while time.monotonic() - stopped < outage:
            b.blocked(sock)  # the pool serves on, unprotected
            time.sleep(0.2)
        b.start_agent()
        show("restart", b.until_blocked(sock, time.monotonic()))
        print("(restart after an outage of %.0f s)" % outage)
    finally:
        b.stop_agent()
        b.stop_fpm()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
