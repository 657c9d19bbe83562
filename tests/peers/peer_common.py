"""What the HTTP test peers share: reading a request head and serving on a loopback port."""
import socket
import ssl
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


def parse_head(head):
    """(method, target, [[name, value], ...]) of a request head; None when the request line is
    not three words."""
    lines = head.split("\r\n")
    try:
        method, target, _version = lines[0].split(" ", 2)
    except ValueError:
        return None
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
    return method, target, headers


def read_exact(conn, buf, n):
    """The first n bytes of buf and what follows the connection's stream, and the bytes after
    them; fewer when the connection ends first."""
    while len(buf) < n:
        data = conn.recv(65536)
        if not data:
            break
        buf += data
    return buf[:n], buf[n:]


class Request:
    """One request head: its text, method, target, [[name, value], ...] and the fields by their
    lowercased name (the last of a repeated one)."""

    def __init__(self, head, method, target, headers):
        self.head = head
        self.method = method
        self.target = target
        self.headers = headers
        self.fields = {k.lower(): v for k, v in headers}


class RequestStream:
    """The requests on one connection, one after another; pending holds the bytes read past the
    last head (its body, or what a tunnel must pass on)."""

    def __init__(self, conn):
        self.conn = conn
        self.pending = b""

    def __iter__(self):
        """Yields a Request for every head; ends when the connection ends, a head outgrows 64 KiB
        or a request line is not three words."""
        while True:
            head, self.pending = read_head(self.conn, self.pending)
            if head is None:
                return
            parsed = parse_head(head)
            if parsed is None:
                return
            yield Request(head, *parsed)

    def read_body(self, request):
        """The body the request's Content-Length announces, and whether it came whole (the
        connection may end first)."""
        length = int(request.fields.get("content-length", "0") or "0")
        body, self.pending = read_exact(self.conn, self.pending, length)
        return body, len(body) == length


def serve_connection(conn, context, handle, *extra):
    """Runs handle(conn, *extra) over TLS when a context is given, and closes the connection
    however it ends."""
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        handle(conn, *extra)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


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
