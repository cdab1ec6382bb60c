#!/usr/bin/python3
"""A small agent for the vorlixprotect module, written from docs/agent-protocol.md.

It listens on the abstract Unix stream socket "@/tmp/vorlix-agent.socket",
serves every connection in a thread of its own, splits the byte stream into
frames, answers the frames that wait (statistics reports with a settings
object, verdict requests by a rule table, direct messages with fixed text),
and writes one JSON line per frame and per connection event to a log file.

Usage (as root, in the network namespace of the PHP processes):

    minimal_agent.py --log FILE [--rules JSON]

Once the socket listens it prints "ready" on its standard output. SIGTERM or
SIGINT end it.

The rules argument is a JSON object, every key optional:

    {
      "settings": {...} | [{...}, {...}],
          settings object for the statistics reports that wait; with a
          list, the n-th waiting report gets the n-th object and the last
          one repeats (default {})
      "verdicts": [
          {"function": "unlink",     intercepted_function to match; absent
                                     matches every verdict request
           "action": 2,              0 none, 1 report, 2 block
           "context": {...},         sent with the decision (optional)
           "delay_ms": 0}            wait this long before answering (a test
                                     knob: the module stops waiting after
                                     100 ms, and a reply that comes while it
                                     waits for its next answer on the same
                                     connection is taken as that answer)
      ],
          first matching entry wins
      "default_action": 0,           for verdict requests no entry matched
      "direct_reply": "ok"           reply text for direct messages (type 10)
    }

Log lines:

    {"event": "connect", "conn": N, "peer_pid": P, "t": SECONDS}
    {"conn": N, "seq": S, "type": T, "wait": W, "terminator": 7|0,
     "json": VALUE|null, ["raw": TEXT,] ["reply": TEXT,] "t": SECONDS}
    {"event": "close", "conn": N, "partial": BYTES, "t": SECONDS}

"t" is the time the frame was complete (time.time()); "reply" is the text
sent back, without the bell; "partial" counts the bytes of an unfinished
frame left when the peer closed.
"""

import argparse
import json
import signal
import socket
import struct
import sys
import threading
import time

ADDRESS = b"\0/tmp/vorlix-agent.socket"
HEADER_SIZE = 24
BELL = b"\x07"
TERMINATORS = (0x07, 0x00)

TYPE_STATS = 4
TYPE_VERDICT = 8
TYPE_DIRECT = 10


class Log:
    """One JSON line per record, flushed at once, safe across threads."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()
        self._seq = 0

    def write(self, record, frame=False):
        with self._lock:
            if frame:
                self._seq += 1
                record["seq"] = self._seq
            record["t"] = time.time()
            self._file.write(json.dumps(record, separators=(",", ":")) + "\n")
            self._file.flush()


class Rules:
    def __init__(self, rules):
        settings = rules.get("settings", {})
        self._settings = settings if isinstance(settings, list) else [settings]
        if not self._settings:
            self._settings = [{}]
        self._verdicts = rules.get("verdicts", [])
        self._default_action = rules.get("default_action", 0)
        self._direct_reply = rules.get("direct_reply", "ok")
        self._lock = threading.Lock()
        self._reports = 0

    def settings(self):
        with self._lock:
            index = min(self._reports, len(self._settings) - 1)
            self._reports += 1
        return self._settings[index]

    def verdict(self, event):
        """The decision object and the delay before it goes out."""
        function = event.get("intercepted_function") if isinstance(event, dict) else None
        for rule in self._verdicts:
            if "function" in rule and rule["function"] != function:
                continue
            decision = {"action": rule.get("action", 0)}
            if "context" in rule:
                decision["context"] = rule["context"]
            return decision, rule.get("delay_ms", 0) / 1000.0
        return {"action": self._default_action}, 0.0

    def direct_reply(self):
        return self._direct_reply


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def peer_pid(conn):
    try:
        creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", creds)[0]
    except OSError:
        return -1


def split_frame(buffer):
    """(type, wait, terminator, text, rest) for the first whole frame, or None."""
    if len(buffer) <= HEADER_SIZE:
        return None
    for end in range(HEADER_SIZE, len(buffer)):
        if buffer[end] in TERMINATORS:
            mtype, wait = struct.unpack("=II", buffer[:8])
            return mtype, wait, buffer[end], buffer[HEADER_SIZE:end], buffer[end + 1:]
    return None


def reply_for(rules, mtype, event):
    """The reply text for a waiting frame and the delay before it, or (None, 0)."""
    if mtype == TYPE_STATS:
        return compact(rules.settings()), 0.0
    if mtype == TYPE_VERDICT:
        decision, delay = rules.verdict(event)
        return compact(decision), delay
    if mtype == TYPE_DIRECT:
        return rules.direct_reply(), 0.0
    return None, 0.0


def serve(conn, number, rules, log):
    log.write({"event": "connect", "conn": number, "peer_pid": peer_pid(conn)})
    buffer = b""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            buffer += data
            while True:
                frame = split_frame(buffer)
                if frame is None:
                    break
                mtype, wait, terminator, text, buffer = frame
                record = {"conn": number, "type": mtype, "wait": wait, "terminator": terminator}
                try:
                    event = json.loads(text.decode("utf-8"))
                    record["json"] = event
                except (UnicodeDecodeError, ValueError):
                    event = None
                    record["json"] = None
                    record["raw"] = text.decode("utf-8", "replace")
                reply, delay = (None, 0.0)
                if wait == 1:
                    reply, delay = reply_for(rules, mtype, event)
                if reply is not None:
                    record["reply"] = reply
                log.write(record, frame=True)
                if reply is None:
                    continue
                if delay > 0:
                    time.sleep(delay)
                try:
                    conn.sendall(reply.encode("utf-8") + BELL)
                except OSError:
                    # The module may have given up waiting and gone; what it
                    # sent before it went is still to be read and logged.
                    pass
    except OSError:
        pass
    finally:
        log.write({"event": "close", "conn": number, "partial": len(buffer)})
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", required=True, help="file for the JSON lines")
    parser.add_argument("--rules", default="{}", help="JSON object: settings, verdicts, ...")
    options = parser.parse_args()
    try:
        rules = json.loads(options.rules)
        if not isinstance(rules, dict):
            raise ValueError("the rules must be a JSON object")
    except ValueError as error:
        print("bad --rules: %s" % error, file=sys.stderr)
        return 2
    rules = Rules(rules)
    log = Log(options.log)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(ADDRESS)
    listener.listen(128)
    print("ready", flush=True)

    number = 0
    try:
        while True:
            conn, _ = listener.accept()
            number += 1
            threading.Thread(target=serve, args=(conn, number, rules, log), daemon=True).start()
    except KeyboardInterrupt:
        pass
    finally:
        listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
