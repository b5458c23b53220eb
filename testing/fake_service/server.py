#!/usr/bin/env python3
"""A stand-in for the phone service, for tests on loopback.

Starts on 127.0.0.1 with a port the system picks and prints the port as its first line on
standard output. Serves the desktop contact routes from an in-memory list and the texting routes
from an in-memory inbox, checks the bearer token, and lets a test script answers, hold requests,
and read every request it received.

Control routes (no token needed):
  POST /_control/script    {"method", "path" (prefix), "status", "body" (text or JSON value),
                            "headers", "delay_ms", "chunked", "hold" (a gate name), "times"}
                           queues a scripted answer for the next matching request. Without
                           "status" the request is handled normally after the delay or gate.
  POST /_control/release   {"hold": name} opens a gate; held requests go on.
  GET  /_control/requests  every request so far: method, target, headers, body.
  GET|PUT /_control/contacts  read or replace the service's contact list.
  GET|PUT /_control/texting   read or replace the texting state: {"info": the reply of
                           /v1/desktop/sms, "conversations": [...], "messages": {id: [...]}}.
  PUT  /_control/update    {"status" (default 200), "manifest" (text or JSON value)} is what
                           GET /v1/apps/windows/update/... answers; null makes it answer 204.
  PUT  /_control/packages/<name>  stores the body as the package GET /v1/apps/packages/<name>
                           serves (with "?chunked=1" sent without Content-Length; with
                           "?pace=N" at N bytes a second).
  POST /_control/reset     forgets contacts, scripts, gates, requests, the update and packages.
"""

import argparse
import json
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

CONTACTS = "/v1/desktop/contacts"
SMS = "/v1/desktop/sms"
CONVERSATIONS = "/v1/desktop/conversations"
MESSAGES = "/v1/desktop/messages"
UPDATE = "/v1/apps/windows/update/"
PACKAGES = "/v1/apps/packages/"
# Routes answered without the bearer token (the update manifest is fetched without it).
OPEN_PREFIXES = ("/_control/", "/v1/apps/")


class State:
    def __init__(self, token):
        self.token = token
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with getattr(self, "lock", threading.Lock()):
            self.contacts = []
            self.scripts = []
            self.requests = []
            self.gates = {}
            self.server_time = 1_700_000_000_000
            self.update = None
            self.packages = {}
            self.texting = {
                "info": {"enabled": True,
                         "numbers": [{"number": "+12125550100", "private": False}]},
                "conversations": [],
                "messages": {},
            }

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def take_script(self, method, path):
        with self.lock:
            for script in self.scripts:
                if script.get("method") not in (None, method):
                    continue
                if not path.startswith(script.get("path", "")):
                    continue
                script["times"] = script.get("times", 1) - 1
                if script["times"] <= 0:
                    self.scripts.remove(script)
                return dict(script)
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-phone-service"

    def log_message(self, *args):  # keep test output quiet
        pass

    # ---- plumbing ----
    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=b"", headers=None, chunked=False, pace=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        if status in (204, 304):
            body = b""  # these answers have no body in HTTP; bytes sent anyway would corrupt the next answer
        self.send_response(status)
        headers = dict(headers or {})
        if body and not any(k.lower() == "content-type" for k in headers):
            headers["Content-Type"] = "application/json"
        for k, v in headers.items():
            self.send_header(k, v)
        # A paced body goes out in pieces of a tenth of a second's worth.
        step = max(1, pace // 10) if pace else len(body) or 1
        try:
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                step = min(step, 7)
                for i in range(0, len(body), step):
                    piece = body[i:i + step]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                    if pace:
                        time.sleep(len(piece) / pace)
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    for i in range(0, len(body), step):
                        self.wfile.write(body[i:i + step])
                        if pace:
                            self.wfile.flush()
                            time.sleep(min(step, len(body) - i) / pace)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up on the answer (a refused or too slow download).
            self.close_connection = True

    def handle_any(self):
        state = self.server.state
        body = self.read_body()
        path = urlsplit(self.path).path
        if path.startswith("/_control/"):
            return self.control(path, body)
        with state.lock:
            state.requests.append({
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
        script = state.take_script(self.command, path)
        if script:
            if script.get("hold"):
                state.gate(script["hold"]).wait(30)
            if script.get("delay_ms"):
                time.sleep(script["delay_ms"] / 1000)
            if "status" in script:
                return self.answer(script["status"], script.get("body", b""),
                                   script.get("headers"), script.get("chunked", False))
        if not path.startswith(OPEN_PREFIXES):
            if self.headers.get("Authorization") != "Bearer " + state.token:
                return self.answer(401, {"error": "unauthorized"})
        if path == CONTACTS or path.startswith(CONTACTS + "/"):
            return self.contacts_route(path, body)
        if path.startswith((UPDATE, PACKAGES)) and self.command == "GET":
            return self.update_route(path)
        if path in (SMS, CONVERSATIONS, MESSAGES) or path.startswith(CONVERSATIONS + "/"):
            return self.texting_route(path, body)
        return self.answer(404, {"error": "not found"})

    # ---- the texting interface (newest conversation first, messages oldest first) ----
    def texting_route(self, path, body):
        state = self.server.state
        texting = state.texting
        with state.lock:
            state.server_time += 1
            now = state.server_time
            if path == SMS and self.command == "GET":
                return self.answer(200, texting["info"])
            if path == CONVERSATIONS and self.command == "GET":
                return self.answer(200, {"conversations": texting["conversations"]})
            if path == MESSAGES and self.command == "POST":
                try:
                    fields = json.loads(body)
                    sender, to, text = fields["from"], fields["to"], fields["body"]
                except (ValueError, KeyError, TypeError):
                    return self.answer(400, {"message": "A text needs from, to and body."})
                conv = next((c for c in texting["conversations"]
                             if c["localNumber"] == sender and c["remoteNumber"] == to), None)
                if conv is None:
                    conv = {"id": str(uuid.uuid4()), "remoteNumber": to, "localNumber": sender,
                            "unreadCount": 0, "optedOut": False}
                else:
                    texting["conversations"].remove(conv)
                if conv.get("optedOut"):
                    texting["conversations"].insert(0, conv)
                    return self.answer(422, {"message": "This person has opted out of texts."})
                conv["lastMessagePreview"] = text
                conv["lastMessageAt"] = now
                texting["conversations"].insert(0, conv)
                message = {"id": str(uuid.uuid4()), "direction": "outbound", "status": "sent",
                           "body": text, "media": [], "createdAt": now}
                texting["messages"].setdefault(conv["id"], []).append(message)
                return self.answer(201, dict(message, conversationId=conv["id"]))
            parts = path[len(CONVERSATIONS) + 1:].split("/")
            conv = next((c for c in texting["conversations"] if c["id"] == parts[0]), None)
            if len(parts) != 2 or conv is None:
                return self.answer(404, {"message": "Conversation not found."})
            if parts[1] == "messages" and self.command == "GET":
                return self.answer(200, {"messages": texting["messages"].get(conv["id"], [])})
            if parts[1] == "read" and self.command == "POST":
                conv["unreadCount"] = 0
                return self.answer(204)
            return self.answer(404, {"message": "No such route."})

    # ---- updates: the release manifest and the packages it points at ----
    def update_route(self, path):
        state = self.server.state
        with state.lock:
            update = state.update
            package = state.packages.get(unquote(path[len(PACKAGES):]))
        if path.startswith(UPDATE):
            if update is None:
                return self.answer(204)
            manifest = update.get("manifest", "")
            if not isinstance(manifest, str):
                manifest = json.dumps(manifest)
            return self.answer(update.get("status", 200), manifest)
        if package is None:
            return self.answer(404, {"error": "no such package"})
        query = parse_qs(urlsplit(self.path).query)
        chunked = query.get("chunked") == ["1"]
        pace = int(query["pace"][0]) if "pace" in query else None
        return self.answer(200, package, {"Content-Type": "application/octet-stream"}, chunked,
                           pace)

    # ---- the contact interface ----
    def contacts_route(self, path, body):
        state = self.server.state
        with state.lock:
            state.server_time += 1
            now = state.server_time
            if path == CONTACTS:
                if self.command == "GET":
                    return self.answer(200, {"contacts": state.contacts, "server_time": now})
                if self.command == "POST":
                    fields = json.loads(body or b"{}")
                    contact = {"id": str(uuid.uuid4()), "name": fields.get("name", ""),
                               "number": fields.get("number", ""),
                               "blf": bool(fields.get("blf", True)), "updated_at": now}
                    state.contacts.append(contact)
                    return self.answer(201, contact)
                return self.answer(405, {"error": "method not allowed"})
            segment = path[len(CONTACTS) + 1:]
            if "/" in segment or segment == "":
                return self.answer(404, {"error": "not found"})
            contact_id = unquote(segment)
            index = next((i for i, c in enumerate(state.contacts) if c["id"] == contact_id), None)
            if self.command == "PUT":
                try:
                    fields = json.loads(body)
                    contact = {"id": contact_id, "name": fields["name"], "number": fields["number"],
                               "blf": fields["blf"], "updated_at": now}
                except (ValueError, KeyError, TypeError):
                    return self.answer(400, {"error": "bad contact"})
                if index is None:
                    state.contacts.append(contact)
                else:
                    state.contacts[index] = contact
                return self.answer(200, contact)
            if self.command == "DELETE":
                if index is None:
                    return self.answer(404, {"error": "not found"})
                del state.contacts[index]
                return self.answer(204)
            if self.command == "GET" and index is not None:
                return self.answer(200, state.contacts[index])
            return self.answer(404 if index is None else 405, {"error": "no such route"})

    # ---- control ----
    def control(self, path, body):
        state = self.server.state
        if path == "/_control/script" and self.command == "POST":
            with state.lock:
                state.scripts.append(json.loads(body))
            return self.answer(204)
        if path == "/_control/release" and self.command == "POST":
            state.gate(json.loads(body)["hold"]).set()
            return self.answer(204)
        if path == "/_control/requests" and self.command == "GET":
            with state.lock:
                return self.answer(200, list(state.requests))
        if path == "/_control/contacts":
            with state.lock:
                if self.command == "PUT":
                    state.contacts = json.loads(body)
                    return self.answer(204)
                return self.answer(200, list(state.contacts))
        if path == "/_control/texting":
            with state.lock:
                if self.command == "PUT":
                    state.texting = json.loads(body)
                    return self.answer(204)
                return self.answer(200, state.texting)
        if path == "/_control/update" and self.command == "PUT":
            with state.lock:
                state.update = json.loads(body)
            return self.answer(204)
        if path.startswith("/_control/packages/") and self.command == "PUT":
            with state.lock:
                state.packages[unquote(path[len("/_control/packages/"):])] = body
            return self.answer(204)
        if path == "/_control/reset" and self.command == "POST":
            with state.lock:
                gates = list(state.gates.values())
            for g in gates:
                g.set()
            state.reset()
            return self.answer(204)
        return self.answer(404, {"error": "unknown control route"})

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = do_HEAD = handle_any


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--token", default="test-token", help="the bearer token to accept")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.token)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
