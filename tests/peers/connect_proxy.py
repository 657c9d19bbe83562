#!/usr/bin/env python3
"""HTTP CONNECT proxy with Basic authentication for the HTTP client's tests.

Listens on 127.0.0.1 on a port the system chooses and prints "PORT <n>" once it accepts
connections. A CONNECT without the right "Proxy-Authorization: Basic ..." field is answered 407
with a Basic challenge on the same connection; with it, the proxy connects to the target and
relays bytes both ways. A request for an absolute http address is passed on to its target with
"Connection: close" and the target's reply relayed byte for byte until it closes, as a streaming
proxy does. Only targets on the loopback address are reached. Every request head is appended to
--log as one JSON line (method, target, proxy_authorization).
"""
import argparse
import base64
import json
import select
import socket
import sys
import threading
import urllib.parse

# The shared module sits next to this script; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
from peer_common import RequestStream, run, serve_forever  # noqa: E402

LOG_LOCK = threading.Lock()
LOOPBACK_NAMES = ("127.0.0.1", "localhost")


def log_request(path, record):
    with LOG_LOCK:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def relay(a, b, pending):
    if pending:
        b.sendall(pending)
    socks = [a, b]
    while True:
        ready, _, _ = select.select(socks, [], [], 60)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def handle(conn, args, expected):
    stream = RequestStream(conn)
    for request in stream:
        method, target = request.method, request.target
        auth = request.fields.get("proxy-authorization")
        log_request(args.log, {"method": method, "target": target, "proxy_authorization": auth})
        forward = method != "CONNECT" and target.startswith("http://")
        if method != "CONNECT" and not forward:
            conn.sendall(b"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if auth != expected:
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"peer\"\r\nContent-Length: 0\r\n\r\n")
            continue
        if forward:
            url = urllib.parse.urlsplit(target)
            host, port = url.hostname, str(url.port or 80)
        else:
            host, _, port = target.rpartition(":")
        if host not in LOOPBACK_NAMES or not port.isdigit():
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        upstream.settimeout(None)
        if forward:
            path = (url.path or "/") + ("?" + url.query if url.query else "")
            skip = ("proxy-authorization", "proxy-connection", "connection")
            lines = ["%s %s HTTP/1.1" % (method, path)]
            lines += ["%s: %s" % (k, v) for k, v in request.headers if k.lower() not in skip]
            lines.append("Connection: close")
            upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        else:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            relay(conn, upstream, stream.pending)
        finally:
            upstream.close()
        return


def serve(conn, args, expected):
    try:
        handle(conn, args, expected)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    token = base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()
    expected = "Basic " + token

    serve_forever(serve, args, expected)


if __name__ == "__main__":
    run(main)
