"""A static web host on the loopback address for the fetching tests, which fails as the
first name of the path tells: http://127.0.0.1:PORT/<faults>/<folder>/<file>.

<faults> is "ok" or words joined by ",":
  cut=N      a file's first answer sends N bytes of its body and closes the connection
  busy=K     a file's first K answers are 503
  after=S    a file's first answer is 503 with "Retry-After: S"
  norange    every Range is ignored: 200 and the whole file
  long       a file's body has bytes beyond the file
  wrong=K    a file's first K answers have one byte changed
  stall=MS   a file's first answer sends half its body, then nothing for MS ms
  redirect=N each request is redirected N times before it is answered
  missing    a file is 404
  rate=B     a file's bodies are sent at about B bytes a second
A "file" is any name but release.list and release.sig. Each request is appended to
<root>/requests.log: "<faults>/<folder>/<file> <range start or -> <status> <bytes sent>".
  tohttp=P   each request is redirected to the same path at http://127.0.0.1:P
Prints the port on its first line, then serves until killed. With a certificate and its
key after the root, it serves HTTPS; with --fork, a process for each connection.
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time

root = sys.argv[1]
lock = threading.Lock()
answered = {}  # path -> answers given so far


def log(line):
    with lock:
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # a kept connection's next answer goes at once

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0].lstrip("/")
        faults_text, _, rest = path.partition("/")
        faults = {}
        for word in faults_text.split(","):
            name, _, value = word.partition("=")
            faults[name] = value
        if "redirect" in faults and int(faults["redirect"]) > 0:
            left = int(faults["redirect"]) - 1
            words = [w for w in faults_text.split(",") if not w.startswith("redirect=")] + ["redirect=%d" % left]
            self.answer_empty(302, path, {"Location": "/" + ",".join(words) + "/" + rest})
            return
        if "tohttp" in faults:
            words = [w for w in faults_text.split(",") if not w.startswith("tohttp=")] or ["ok"]
            location = "http://127.0.0.1:%s/%s/%s" % (faults["tohttp"], ",".join(words), rest)
            self.answer_empty(302, path, {"Location": location})
            return
        file_path = os.path.join(root, *rest.split("/"))
        name = rest.rsplit("/", 1)[-1]
        is_file = name not in ("release.list", "release.sig")
        with lock:
            n = answered.get(path, 0)
            answered[path] = n + 1
        if not os.path.isfile(file_path) or (is_file and "missing" in faults):
            self.answer_empty(404, path)
            return
        if is_file and n < int(faults.get("busy", "0") or 0):
            self.answer_empty(503, path)
            return
        if is_file and n == 0 and "after" in faults:
            self.answer_empty(503, path, {"Retry-After": faults["after"]})
            return
        with open(file_path, "rb") as f:
            data = f.read()
        if is_file and "long" in faults:
            data += b"more"
        if is_file and n < int(faults.get("wrong", "0") or 0) and data:
            data = bytes([data[0] ^ 1]) + data[1:]
        start = 0
        status = 200
        asked = self.headers.get("Range")
        if asked and "norange" not in faults and asked.startswith("bytes=") and asked.endswith("-"):
            start = int(asked[6:-1])
            if start >= len(data):
                self.answer_empty(416, path, {"Content-Range": "bytes */%d" % len(data)})
                return
            status = 206
        body = data[start:]
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.end_headers()
        # Each answer is in the log before its last byte goes: a client that has read it
        # whole, and the test that then reads the log, find its line there.
        logged = []

        def note(sent):
            if not logged:
                logged.append(sent)
                log("%s %s %d %d" % (path, asked[6:-1] if asked else "-", status, sent))

        sent = 0
        try:
            if is_file and n == 0 and "cut" in faults:
                sent = min(int(faults["cut"]), len(body))
                note(sent)
                self.wfile.write(body[:sent])
                self.wfile.flush()
                self.close_connection = True
            elif is_file and n == 0 and "stall" in faults:
                sent = len(body) // 2
                note(sent)
                self.wfile.write(body[:sent])
                self.wfile.flush()
                time.sleep(int(faults["stall"]) / 1000.0)
                self.close_connection = True
            elif is_file and "rate" in faults:
                step = 64 * 1024
                for at in range(0, len(body), step):
                    chunk = body[at:at + step]
                    if at + step >= len(body):
                        note(sent + len(chunk))
                    self.wfile.write(chunk)
                    sent += len(chunk)
                    time.sleep(step / float(faults["rate"]))
            else:
                sent = len(body)
                note(sent)
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        note(sent)  # a body cut short by the client, or none

    def answer_empty(self, status, path, headers=None):
        self.send_response(status)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", "0")
        log("%s %s %d 0" % (path, (self.headers.get("Range") or "bytes=-")[6:].rstrip("-") or "-", status))
        self.end_headers()  # the answer goes with its line in the log


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that hung up on purpose


class ForkingServer(socketserver.ForkingMixIn, http.server.HTTPServer):
    """A process for each connection, for the benchmark: connections at once are not held
    back by one interpreter's lock (the faults that count answers are not shared)."""

    def handle_error(self, request, client_address):
        pass


forking = "--fork" in sys.argv
if forking:
    sys.argv.remove("--fork")
server = (ForkingServer if forking else Server)(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
