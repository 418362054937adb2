#!/usr/bin/env python3
"""Serves a folder over HTTPS with Python's http.server, the standard
library's static file server: no entity tags, no byte ranges, HTTP/1.0
answers. A Vexa client then fetches every file whole.

    python-https.py ROOT CERT KEY PORT [ACCESS_LOG]

Listens on 127.0.0.1:PORT in the foreground until SIGTERM or SIGINT; the
access log (default: standard error) gets one line per request with the
request's Range and If-Match headers."""
import functools
import http.server
import signal
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    log_file = sys.stderr

    def log_request(self, code="-", size="-"):
        self.log_file.write('%s [%s] "%s" %s range="%s" if-match="%s"\n' % (
            self.address_string(), self.log_date_time_string(), self.requestline,
            getattr(code, "value", code), self.headers.get("Range", "-"),
            self.headers.get("If-Match", "-")))
        self.log_file.flush()


def main():
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    root, cert, key, port = sys.argv[1:5]
    if len(sys.argv) == 6:
        Handler.log_file = open(sys.argv[5], "a", encoding="utf-8")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", int(port)), functools.partial(Handler, directory=root))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
