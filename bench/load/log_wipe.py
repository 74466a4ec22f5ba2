#!/usr/bin/env python3
"""The log-wipe attack: requests with a 60,000-character target over one
keep-alive TLS connection, until the start-up banner has been rotated out of
quorvel.log and its three backups, or a cap is reached. Prints how many
requests and seconds that took (or that it did not happen) and the log's
bytes per request.

    bench/load/log_wipe.py BUILD/QuorvelEPOSPrinter [MAX_REQUESTS]
"""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

exe = os.path.realpath(sys.argv[1])
cap = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
TARGET = "/" + "a" * 59999
LOGS = ["quorvel.log"] + [f"quorvel.log.{i}" for i in (1, 2, 3)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def banner_kept(folder):
    for name in LOGS:
        try:
            with open(os.path.join(folder, name), "rb") as f:
                if b"QuorvelEPOSPrinter STARTING" in f.read():
                    return True
        except FileNotFoundError:
            pass
    return False


def log_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in LOGS if os.path.exists(os.path.join(folder, n)))


def read_answer(conn, pending):
    while b"\r\n\r\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += conn.recv(65536)
    return head.split(b"\r\n")[0], rest[length:]


def main():
    work = tempfile.mkdtemp(prefix="quorvel-logwipe-")
    try:
        os.makedirs(os.path.join(work, "resources"))
        shutil.copy(exe, os.path.join(work, "QuorvelEPOSPrinter"))
        shutil.copy(os.path.join(source, "resources", "capabilities_win.json"), os.path.join(work, "resources"))
        port = free_port()
        env = dict(os.environ, QUORVEL_PORT=str(port))
        server = subprocess.Popen([os.path.join(work, "QuorvelEPOSPrinter")], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(600):
                if os.path.exists(os.path.join(work, "quorvel.log")) and \
                        b"Serving on" in open(os.path.join(work, "quorvel.log"), "rb").read():
                    break
                time.sleep(0.05)
            else:
                sys.exit("the server did not start")
            start_bytes = log_bytes(work)
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            raw = socket.create_connection(("127.0.0.1", port))
            # Each request goes out at once, not after the last answer's ACK.
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = ctx.wrap_socket(raw)
            request = f"GET {TARGET} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
            pending = b""
            began = time.monotonic()
            wiped_at = None
            for n in range(1, cap + 1):
                conn.sendall(request)
                status, pending = read_answer(conn, pending)
                if n == 10:
                    time.sleep(0.2)
                    per_request = (log_bytes(work) - start_bytes) / 10
                if n % 10 == 0 and not banner_kept(work):
                    wiped_at = (n, time.monotonic() - began)
                    break
            elapsed = time.monotonic() - began
            rotated = sum(os.path.exists(os.path.join(work, n)) for n in LOGS[1:])
            if wiped_at:
                print(f"RESULT banner_wiped=yes requests={wiped_at[0]} seconds={wiped_at[1]:.1f} "
                      f"last_status={status.decode()!r}")
            else:
                print(f"RESULT banner_wiped=no requests={cap} seconds={elapsed:.1f} backups={rotated}")
            print(f"RESULT log_bytes_per_request={per_request:.0f} (in quorvel.log; standard error "
                  f"carries the same lines)")
        finally:
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
