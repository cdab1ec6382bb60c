#!/usr/bin/env python3
"""Sends N FastCGI requests, one after another, to a PHP-FPM socket and prints
the median wall time of a request in microseconds.

    fcgi_bench.py SOCKET SCRIPT N
"""
import socket
import statistics
import struct
import sys
import time


def record(kind, request_id, content=b""):
    return struct.pack("!BBHHBx", 1, kind, request_id, len(content), 0) + content


def pair(name, value):
    def size(n):
        return bytes([n]) if n < 128 else struct.pack("!I", n | 0x80000000)
    return size(len(name)) + size(len(value)) + name + value


def exchange(path, params, timeout=None):
    """One FastCGI request with these parameters and no body; returns every
    byte the server sent back, records and all, once it closed."""
    body = b"".join(pair(k.encode(), v.encode()) for k, v in params.items())
    message = (record(1, 1, struct.pack("!HB5x", 1, 0)) + record(4, 1, body) + record(4, 1) +
               record(5, 1))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    s.sendall(message)
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    return got


def request(path, script):
    params = {
        "SCRIPT_FILENAME": script, "SCRIPT_NAME": "/hello.php", "REQUEST_METHOD": "GET",
        "REQUEST_URI": "/hello.php", "QUERY_STRING": "", "SERVER_SOFTWARE": "bench",
        "SERVER_PROTOCOL": "HTTP/1.1", "GATEWAY_INTERFACE": "CGI/1.1", "REMOTE_ADDR": "192.0.2.10",
        "REMOTE_PORT": "40000", "SERVER_ADDR": "192.0.2.1", "SERVER_PORT": "80",
        "SERVER_NAME": "bench.example", "HTTP_HOST": "bench.example", "HTTP_USER_AGENT": "bench/1.0",
        "HTTP_ACCEPT": "*/*", "DOCUMENT_ROOT": "/", "REDIRECT_STATUS": "200",
    }
    got = exchange(path, params)
    if b"Hello" not in got:
        sys.exit("unexpected response: %r" % got[:200])


def main():
    path, script, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    times = []
    for _ in range(n):
        start = time.perf_counter_ns()
        request(path, script)
        times.append(time.perf_counter_ns() - start)
    print("%.1f" % (statistics.median(times) / 1000))


if __name__ == "__main__":
    main()
