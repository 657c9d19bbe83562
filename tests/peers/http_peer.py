#!/usr/bin/env python3
"""HTTP and HTTPS test server for the HTTP client's tests.

Listens on 127.0.0.1 on a port the system chooses and prints "PORT <n>" on standard output once
it accepts connections. Serves HTTP/1.1 with keep-alive; with --cert and --key it speaks TLS.

Paths:
  /hello            200 "hello"
  /missing          404 Not Found, body "no such thing"
  /empty-reason     status line "HTTP/1.1 200 " (empty reason phrase)
  /chunked          chunked body "hello world"
  /dup              "X-Dup: a" and "x-dup: b", and a value after several blanks
  /slow?ms=N        waits N milliseconds, then 200 "late"
  /continue         an interim "100 Continue" reply with a field, then the final reply
  /big?bytes=N      N bytes of body
  /bad-header       a header line without a colon
  /echo             the request as received: its head, an empty line and its body
  /files/NAME       the file NAME from --root (404 when absent)
  /cut?bytes=N      the first N bytes of a 200 reply whose body is a configuration line, then the
                    connection closes; with length=1 the reply has a Content-Length field, with
                    interim=1 a "100 Continue" reply comes first, with fold=1 a field is followed
                    by a line of one blank
Anything else is 404.
"""
import argparse
import os
import ssl
import sys
import time
import urllib.parse

# The shared module sits next to this script; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
from peer_common import RequestStream, run, serve_connection, serve_forever  # noqa: E402


CUT_BODY = b'RT_HOST = "cut.example"\n'


def reply(conn, status_line, headers, body, head_only=False):
    lines = [status_line] + ["%s: %s" % (k, v) for k, v in headers]
    if not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in headers):
        lines.append("Content-Length: %d" % len(body))
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    if body and not head_only:
        conn.sendall(body)


def handle(conn, args):
    stream = RequestStream(conn)
    for request in stream:
        if request.fields.get("expect", "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body, _ = stream.read_body(request)
        head = request.head
        url = urllib.parse.urlsplit(request.target)
        query = urllib.parse.parse_qs(url.query)
        head_only = request.method == "HEAD"
        path = url.path

        if path == "/hello":
            reply(conn, "HTTP/1.1 200 OK", [("Content-Type", "text/plain")], b"hello", head_only)
        elif path == "/empty-reason":
            reply(conn, "HTTP/1.1 200 ", [], b"quiet", head_only)
        elif path == "/chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n")
        elif path == "/dup":
            reply(conn, "HTTP/1.1 200 OK", [("X-Dup", "a"), ("x-dup", "b"), ("X-Spaced", "    v")], b"", head_only)
        elif path == "/slow":
            time.sleep(int(query.get("ms", ["1000"])[0]) / 1000.0)
            reply(conn, "HTTP/1.1 200 OK", [], b"late", head_only)
        elif path == "/continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n")
            reply(conn, "HTTP/1.1 201 Created", [("X-Final", "1")], b"done", head_only)
        elif path == "/big":
            n = int(query.get("bytes", ["0"])[0])
            conn.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n).encode())
            block = b"z" * 65536
            sent = 0
            try:
                while sent < n and not head_only:
                    part = block[: min(len(block), n - sent)]
                    conn.sendall(part)
                    sent += len(part)
            except OSError:
                return
        elif path == "/bad-header":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nNoColonHere\r\n\r\nok")
        elif path == "/echo":
            echo = head.encode("latin-1") + b"\r\n\r\n" + body
            reply(conn, "HTTP/1.1 200 OK", [("Content-Type", "text/plain")], echo, head_only)
        elif path == "/cut":
            text = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            if query.get("fold", ["0"])[0] == "1":
                text += b"X-Fold: a\r\n \r\n"
            if query.get("length", ["0"])[0] == "1":
                text += b"Content-Length: %d\r\n" % len(CUT_BODY)
            text += b"\r\n" + CUT_BODY
            if query.get("interim", ["0"])[0] == "1":
                text = b"HTTP/1.1 100 Continue\r\n\r\n" + text
            conn.sendall(text[: int(query.get("bytes", ["0"])[0])])
            return
        elif path.startswith("/files/") and args.root:
            name = os.path.basename(path[len("/files/"):])
            try:
                with open(os.path.join(args.root, name), "rb") as f:
                    data = f.read()
                reply(conn, "HTTP/1.1 200 OK", [("Content-Type", "text/plain")], data, head_only)
            except OSError:
                reply(conn, "HTTP/1.1 404 Not Found", [], b"no such thing", head_only)
        else:
            reply(conn, "HTTP/1.1 404 Not Found", [("Content-Type", "text/plain")], b"no such thing", head_only)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--root")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)

    serve_forever(serve_connection, context, handle, args)


if __name__ == "__main__":
    run(main)
