#!/usr/bin/env python3
"""Token and passcode service for the login tests, over TLS.

Listens on 127.0.0.1 on a port the system chooses and prints "PORT <n>" once it accepts
connections. Everything it knows comes from --config, a JSON file the test writes (readable by
its owner only, so that no secret stands on a command line):

  user, serial, password   credentials of GET /KelvaneTokenAuth/getToken
  bearer                   access token of GET /XMLTokenAuth with "Authorization: Bearer ..."
  session_id, auth_token   session of GET /XMLTokenAuth with X-Quv-QuvSessionId / X-Quv-Auth-Token
  token                    body of a token GET whose credentials match (else 401 "Bad credentials")
  otp_key                  passcode key (hex) that POST /otpv1 and /fetchotpv1 check the "otp" with
  token_header             reply header that carries auth_token after a good passcode
  cookie                   Set-Cookie of a good passcode (default "QuvSessionId=<session_id>; Path=/")
  key_reply                body of POST /services/OtpKey (default {"key":"ab12","counter":"1f"})
  replies                  {path: [reply, ...]}: scripted replies, used up in order before the
                           behaviour above; a reply is {"status", "reason", "headers": [[k, v]],
                           "body", "delay_ms", "gate", "close"}: with "gate" the reply waits until
                           that path exists (at most 20 s, then it goes out all the same); with
                           "close" the connection is closed instead of answered
  watch_file               a file whose content is recorded with every passcode POST, as it
                           stood when the request arrived

Every request is appended to --record as one JSON line {"method", "path", "headers", "body"}
(and "watched" for a passcode POST when watch_file is set),
with every secret of the config replaced by "<name>" and a passcode by "<otp N>" (N the counter
it was made for) or "<otp ?>", so that the record can be compared exactly and holds no secret.
"""
import argparse
import hashlib
import hmac
import json
import os
import re
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True
from peer_common import RequestStream, run, serve_connection, serve_forever  # noqa: E402

SECRETS = ("password", "bearer", "auth_token", "token", "otp_key", "passcode", "kc_key")
OTP_RE = re.compile(r"[0-9A-F]{128}")
AUTH_PATHS = ("/otpv1", "/fetchotpv1")
GATE_BOUND_S = 20.0

lock = threading.Lock()


def passcode(key_hex, counter):
    key = bytes.fromhex("".join(c for c in key_hex if c in "0123456789abcdefABCDEF"))[:64]
    return hmac.new(key, counter.to_bytes(8, "big", signed=True), hashlib.sha512).hexdigest().upper()


def mask(text, config):
    def otp_name(m):
        key = config.get("otp_key")
        if key:
            for n in range(0, 4096):
                if passcode(key, n) == m.group(0):
                    return "<otp %d>" % n
        return "<otp ?>"

    for name in SECRETS:
        value = config.get(name)
        if value:
            text = text.replace(value, "<%s>" % name)
    return OTP_RE.sub(otp_name, text)


def watched(config):
    try:
        with open(config["watch_file"], "rb") as f:
            return f.read(65536).decode("utf-8", "replace")
    except OSError as e:
        return "<%s>" % e.strerror


def record(args, config, method, path, headers, body):
    entry = {"method": method, "path": path,
             "headers": [[k, mask(v, config)] for k, v in headers],
             "body": mask(body.decode("utf-8", "replace"), config)}
    if "watch_file" in config and method == "POST" and path in AUTH_PATHS:
        entry["watched"] = mask(watched(config), config)
    line = json.dumps(entry)
    with lock:
        fd = os.open(args.record, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        with os.fdopen(fd, "a") as f:
            f.write(line + "\n")


def reply(conn, status, reason, headers, body):
    if isinstance(body, str):
        body = body.encode("utf-8")
    lines = ["HTTP/1.1 %d %s" % (status, reason)] + ["%s: %s" % (k, v) for k, v in headers]
    lines.append("Content-Length: %d" % len(body))
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)


def next_scripted(config, path):
    with lock:
        queue = config.get("replies", {}).get(path)
        if queue:
            return queue.pop(0)
    return None


def token_get(config, path, hmap):
    ok = False
    if path == "/KelvaneTokenAuth/getToken":
        ok = (hmap.get("x-quv-username") == config.get("user") and hmap.get("x-quv-serial") == config.get("serial")
              and hmap.get("x-quv-password") == config.get("password"))
    elif path == "/XMLTokenAuth":
        if "authorization" in hmap:
            ok = hmap["authorization"] == "Bearer %s" % config.get("bearer")
        else:
            ok = (hmap.get("x-quv-quvsessionid") == config.get("session_id")
                  and hmap.get("x-quv-auth-token") == config.get("auth_token"))
    if ok:
        return 200, "OK", [], config.get("token", "")
    return 401, "Bad credentials", [], ""


def passcode_post(config, body):
    try:
        otp = json.loads(body.decode("utf-8")).get("otp", "")
    except ValueError:
        return 400, "Bad Request", [], ""
    key = config.get("otp_key", "")
    with lock:
        used = config.setdefault("_used", set())
        good = next((n for n in range(0, 4096) if key and passcode(key, n) == otp), None)
        if good is None or good in used:
            return 401, "Unauthorized", [("X-Tavrix-Request-Key", "rk-1")], ""
        used.add(good)
    cookie = config.get("cookie", "QuvSessionId=%s; Path=/" % config.get("session_id", ""))
    return 200, "OK", [(config.get("token_header", "X-Tavrix-Auth-Token"), config.get("auth_token", "")),
                       ("Set-Cookie", cookie)], ""


def handle(conn, args, config):
    stream = RequestStream(conn)
    for request in stream:
        method, headers, hmap = request.method, request.headers, request.fields
        body, whole = stream.read_body(request)
        if not whole:
            return
        path = request.target.split("?", 1)[0]
        record(args, config, method, path, headers, body)

        scripted = next_scripted(config, path)
        if scripted is not None:
            time.sleep(scripted.get("delay_ms", 0) / 1000.0)
            if "gate" in scripted:
                end = time.monotonic() + GATE_BOUND_S
                while not os.path.exists(scripted["gate"]) and time.monotonic() < end:
                    time.sleep(0.02)
            if scripted.get("close"):
                return
            reply(conn, scripted.get("status", 200), scripted.get("reason", "OK"),
                  [tuple(h) for h in scripted.get("headers", [])], scripted.get("body", ""))
        elif method == "GET" and path in ("/KelvaneTokenAuth/getToken", "/XMLTokenAuth"):
            reply(conn, *token_get(config, path, hmap))
        elif method == "POST" and path in AUTH_PATHS:
            reply(conn, *passcode_post(config, body))
        elif method == "POST" and path == "/services/Passcode":
            reply(conn, 200, "OK", [], "")
        elif method == "POST" and path == "/services/OtpKey":
            reply(conn, 200, "OK", [("Content-Type", "application/json")],
                  config.get("key_reply", '{"key":"ab12","counter":"1f"}'))
        else:
            reply(conn, 404, "Not Found", [], "no such thing")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    with open(args.config) as f:
        config = json.load(f)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    serve_forever(serve_connection, context, handle, args, config)


if __name__ == "__main__":
    run(main)
