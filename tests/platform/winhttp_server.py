#!/usr/bin/env python3
"""The Linux side of the WinHTTP test: nginx over HTTPS on 127.0.0.1.

  winhttp_server.py start DIR   makes a throwaway CA, a server certificate
                                it signed and one of another CA, a 3 MB
                                file, starts nginx and writes DIR/server.txt
                                ("<port> <other port> <CA file> <data folder>")
  winhttp_server.py stop DIR    stops that nginx

The port serves the tree over HTTP/2 or HTTP/1.1 (/slow/ at 64 KB/s); the
other port serves it with the certificate the CA did not sign. Keys and
certificates are made here on every run, never kept in the repository.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(folder, name):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    openssl("req", "-x509", "-newkey", "rsa:2048",
            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
            "/CN=Vexa WinHTTP test " + name, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_server(folder, name, ca_key, ca_cert):
    key, request, cert = (os.path.join(folder, name + ext) for ext in (".key", ".csr", ".pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes",
            "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1")
    extensions = os.path.join(folder, name + ".ext")
    # The address also as a DNS name: Wine's name check reads only those.
    with open(extensions, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n"
                  "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key,
            "-CAcreateserial", "-days", "2", "-out", cert, "-extfile", extensions)
    return key, cert


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(folder, servers, port, log_format=""):
    """Writes folder/nginx.conf around the server blocks and starts nginx
    (logs, pid and temporary files in folder); returns once port listens.
    log_format: one named "test", used for the access log when given."""
    os.makedirs(os.path.join(folder, "temp"), exist_ok=True)
    user = "user root;" if os.geteuid() == 0 else ""
    log = f"log_format test '{log_format}';\n    access_log {folder}/access.log test;" \
        if log_format else f"access_log {folder}/access.log;"
    config = os.path.join(folder, "nginx.conf")
    with open(config, "w") as out:
        out.write(f"""{user}
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 256; }}
http {{
    {log}
    client_body_temp_path {folder}/temp/body;
    proxy_temp_path {folder}/temp/proxy;
    fastcgi_temp_path {folder}/temp/fastcgi;
    uwsgi_temp_path {folder}/temp/uwsgi;
    scgi_temp_path {folder}/temp/scgi;
    types {{ text/plain txt lst php; image/bmp bmp; image/gif gif; }}
    default_type application/octet-stream;
    etag on;
    gzip off;
{servers}
}}
""")
    subprocess.run(["nginx", "-c", config, "-e", os.path.join(folder, "error.log")], check=True)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)


def start(folder):
    stop(folder)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "www", "slow"))
    os.makedirs(os.path.join(folder, "temp"))
    ca_key, ca_cert = make_ca(folder, "ca")
    other_key, other_cert = make_ca(folder, "other-ca")
    key, cert = make_server(folder, "server", ca_key, ca_cert)
    stranger_key, stranger_cert = make_server(folder, "stranger", other_key, other_cert)
    data = os.urandom(3 * 1024 * 1024)
    for path in ("www/big.bin", "www/slow/big.bin"):
        with open(os.path.join(folder, path), "wb") as out:
            out.write(data)
    port, other_port = free_port(), free_port()
    www = os.path.join(folder, "www")
    servers = ""
    for listen, server_cert, server_key in ((port, cert, key),
                                            (other_port, stranger_cert, stranger_key)):
        servers += f"""
    server {{
        listen 127.0.0.1:{listen} ssl http2;
        ssl_certificate {server_cert};
        ssl_certificate_key {server_key};
        ssl_protocols TLSv1.2 TLSv1.3;
        root {www};
        location /slow/ {{ limit_rate 64k; }}
    }}"""
    start_nginx(folder, servers, port)
    with open(os.path.join(folder, "server.txt"), "w") as out:
        out.write(f"{port} {other_port} {ca_cert} {www}\n")


def stop(folder):
    try:
        with open(os.path.join(folder, "nginx.pid")) as pid_file:
            os.kill(int(pid_file.read().strip()), signal.SIGQUIT)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    (start if sys.argv[1] == "start" else stop)(os.path.abspath(sys.argv[2]))
