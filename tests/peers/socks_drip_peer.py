#!/usr/bin/env python3
"""A SOCKS proxy that answers correctly but one byte at a time, for the SOCKS client's tests.

Listens on 127.0.0.1 on a port the system chooses and prints "PORT <n>" once it accepts
connections. SOCKS 4 requests are granted with the 8-byte reply; SOCKS 5 gets "no
authentication" and then a success reply whose bound address is a 255-byte name, 264 reply
bytes in all. Every reply byte is sent alone, --interval seconds after the one before, so each
single wait is short while the whole reply is long. Nothing is relayed.
"""
import argparse
import socket
import sys
import time

# The shared module sits next to this script; no bytecode is left in the source tree.
sys.dont_write_bytecode = True
from peer_common import run, serve_connection, serve_forever  # noqa: E402

SOCKS4_GRANT = bytes([0x00, 0x5A, 0, 0, 0, 0, 0, 0])
SOCKS5_NO_AUTH = bytes([0x05, 0x00])
BOUND_NAME = b"n" * 255
SOCKS5_SUCCESS = bytes([0x05, 0x00, 0x00, 0x03, len(BOUND_NAME)]) + BOUND_NAME + bytes([0x1F, 0x90])


def drip(conn, reply, interval):
    for i in range(len(reply)):
        time.sleep(interval)
        conn.sendall(reply[i:i + 1])


def handle(conn, interval):
    first = conn.recv(65536)
    if not first:
        return
    if first[0] == 4:
        drip(conn, SOCKS4_GRANT, interval)
        return
    drip(conn, SOCKS5_NO_AUTH, interval)
    if not conn.recv(65536):
        return
    drip(conn, SOCKS5_SUCCESS, interval)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=0.05, help="seconds between reply bytes")
    args = parser.parse_args()
    serve_forever(serve_connection, None, handle, args.interval)


if __name__ == "__main__":
    run(main)
