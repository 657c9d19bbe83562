"""What the HTTP test peers share: reading a request head and serving on a loopback port."""
import socket
import sys
import threading


def read_head(conn, buf):
    """The next request head as text and the bytes after it; (None, buf) when the connection
    ends first or the head outgrows 64 KiB."""
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
        if len(buf) > 65536:
            return None, buf
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def serve_forever(handler, *extra):
    """Listens on 127.0.0.1 on a port the system chooses, prints "PORT <n>" once it accepts
    connections and runs handler(conn, *extra) on a thread of its own for every connection."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handler, args=(conn,) + extra, daemon=True).start()


def run(main):
    """Runs main(); the test ends a peer with SIGTERM, an interrupt by hand ends it quietly."""
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
