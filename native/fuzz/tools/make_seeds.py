#!/usr/bin/env python3
"""Writes the seed corpora under native/fuzz/corpus/ from valid examples of the test suites.

Targets that read control values with FuzzedDataProvider take them from the end of the input,
so those seeds carry their control bytes after the text. Run again after changing a seed.
"""
import base64
import pathlib
import shutil
import struct
import subprocess
import tempfile

root = pathlib.Path(__file__).resolve().parent.parent / "corpus"


def put(target, name, data):
    d = root / target
    d.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (d / name).write_bytes(data)


def frame(opcode, payload, masked):
    head = bytes([0x80 | opcode])
    n = len(payload)
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if masked:
        head += b"\x11\x22\x33\x44"
        payload = bytes(b ^ b"\x11\x22\x33\x44"[i % 4] for i, b in enumerate(payload))
    return head + payload


REQUEST = (b"GET /sip HTTP/1.1\r\nHost: 127.0.0.1:5065\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n")
ANSWER = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")

# relay_frames: stream, then 4 bytes that cut it into reads, then the limit selector.
register = b"REGISTER sip:pbx.test SIP/2.0\r\nVia: SIP/2.0/WSS x.invalid\r\n\r\n"
put("relay_frames", "page_to_relay", REQUEST + frame(1, register, True) + frame(9, b"", True)
    + b"\x01\x02\x03\x04" + b"\x00")
put("relay_frames", "gateway_to_relay", ANSWER + frame(2, bytes(300), False)
    + frame(1, b"x" * 70000, False) + b"\x05\x06\x07\x08" + b"\x00")
put("relay_frames", "over_small_limit", ANSWER + frame(2, bytes(200), False)
    + b"\x00\x00\x00\x01" + b"\x64\x00" + b"\x01")
put("relay_frames", "announced_huge", ANSWER + b"\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00"
    + b"\x09\x09\x09\x09" + b"\x00")

# relay_handshake: whole requests and bare offers.
put("relay_handshake", "request_sip", REQUEST)
put("relay_handshake", "request_list", REQUEST.replace(b"Protocol: sip", b"Protocol: chat, \tsip ,x"))
put("relay_handshake", "offer_only", "sip, turn")

# gateway_address
for i, url in enumerate(["wss://gateway.example.com", "ws://127.0.0.1:8080/base/",
                         "wss://[::1]:443/relay?x=1#frag", "wss://user:pw@gw.example:/",
                         "WSS://GW.Example.com:65535?q"]):
    put("gateway_address", f"url{i}", url)

# contact_list: the service's list in both forms.
put("contact_list", "object_form",
    '{"contacts":[{"id":"c-0000001","name":"Ann","number":"201","blf":true,"updated_at":5},'
    '{"id":"c-0000002","name":"Ünal","number":"+49 30 1234","blf":false,"updated_at":7,'
    '"x":{"y":[1,{"z":null}]}}],"server_time":1714560000}')
put("contact_list", "array_form", '[[["c-0000001","Ann","201",true,1]],2]')
put("contact_list", "empty", '{"server_time":0,"contacts":[]}')

# contact_files: the stored list and the pending queue.
put("contact_files", "contacts_json", '[\n  {\n    "id": "id-00001",\n    "name": "Ann",\n'
    '    "number": "201",\n    "blf": true\n  }\n]')
put("contact_files", "contacts_arrays", '[["a","b","c"],["d","e","f",false]]')
put("contact_files", "pending_json",
    '[{"op":"put","contact":{"id":"id-00001","name":"Ann","number":"201","blf":true}},'
    '{"op":"delete","id":"id-00002"}]')
put("contact_files", "pending_arrays", '[["put",["a","b","c"]],["delete","a"]]')
put("contact_files", "empty", "[]")

# sms_reply: body, then has-body, status pick and the "pick a status" flag.
put("sms_reply", "conversations",
    b'{"conversations":[{"id":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","unread":2,'
    b'"last":{"text":"hi \\u00e9","at":"2024-05-01T12:00:00Z"}}],"next":null}'
    + b"\x01\x00\x01")
put("sms_reply", "error_message", b'{"message":"Number not allowed","code":422}' + b"\x01\x08\x01")
put("sms_reply", "not_json", b"<html>bad gateway</html>" + b"\x01\x09\x01")
put("sms_reply", "no_content", b"" + b"\x00\x02\x01")

# provisioning: text, then the reader selector (5: the whole document).
doc = ('{"network_profile": {"mode": "tunnel", "sip_domain": "pbx.example.com",'
       ' "wss_url": "wss://pbx.example.com/ws", "ice_servers": [{"urls": ["stun:s:3478"]},'
       ' {"urls": ["turn:t:3478", "turns:t:5349"], "username": "u", "credential": "c"}],'
       ' "gateway_url": "wss://gw.example.com", "relay_only": true},'
       ' "service_token": "tok-~secret~", "account": {"extension": "201",'
       ' "password": "pw-^|$", "display_name": "Front Desk", "auth_user": null}}')
put("provisioning", "document", doc.encode() + b"\x05")
put("provisioning", "profile_array",
    b'["direct","d","wss://w",[[["stun:s:3478"]],[["turn:t:3478"],"u","c"]],"wss://gw",true]'
    + b"\x02")
put("provisioning", "mode_object", b'{"tunnel":null}' + b"\x00")
put("provisioning", "account", b'{"extension":"201","password":"secret~1"}' + b"\x04")
put("provisioning", "ice_server", b'{"urls":["turn:t:3478"],"username":null}' + b"\x01")

# update_manifest: body, then the manifest/header selector and the current-version pick.
put("update_manifest", "platforms",
    b'{"version":"v0.5.0","notes":"Line one\\nLine two","pub_date":"2024-05-01T12:00:00.5Z",'
    b'"platforms":{"linux-x86_64":{"url":"https://dl.example/corvanta-0.5.0.run",'
    b'"signature":"dW50cnVzdGVk"},"windows-x86_64":{"url":"https://dl.example/c.msi",'
    b'"signature":"x"}}}' + b"\x01\x00")
put("update_manifest", "flat",
    b'{"name":"1.0.0","url":"https://dl.example/p","signature":"s",'
    b'"pub_date":"2024-02-29T23:59:60+02:00"}' + b"\x01\x01")
put("update_manifest", "content_length", b"+18446744073709551615" + b"\x00\x00")

# minisign: a fresh key and signatures made with the minisign tool (Debian package minisign), as
# key NUL signature NUL data.
if shutil.which("minisign"):
    with tempfile.TemporaryDirectory() as tmp:
        t = pathlib.Path(tmp)
        package = b"#!/bin/sh\necho installing\n"
        (t / "package").write_bytes(package)
        run = lambda *a: subprocess.run(a, cwd=t, check=True, stdout=subprocess.DEVNULL)
        run("minisign", "-G", "-W", "-p", "key.pub", "-s", "key.sec")
        run("minisign", "-S", "-W", "-s", "key.sec", "-m", "package", "-x", "ed.sig",
            "-t", "file:package")
        run("minisign", "-S", "-l", "-W", "-s", "key.sec", "-m", "package", "-x", "legacy.sig")
        key = base64.b64encode((t / "key.pub").read_bytes())
        for name in ("ed.sig", "legacy.sig"):
            sig = (t / name).read_bytes()
            put("minisign", name.replace(".", "_"), key + b"\0" + sig + b"\0" + package)
            put("minisign", name.replace(".", "_") + "_base64",
                key + b"\0" + base64.b64encode(sig) + b"\0" + package)
        put("minisign", "public_key", key)

# base64
for i, text in enumerate(["", "Zg==", "Zm8=", "Zm9v", "dW50cnVzdGVkIGNvbW1lbnQ6", "+/+/"]):
    put("base64", f"text{i}", text)

# semver: up to three versions separated by NUL.
put("semver", "ordered", "1.0.0-alpha\x001.0.0-alpha.1\x001.0.0-alpha.beta")
put("semver", "build", "1.0.0+20130313144700\x001.0.0-rc.1+exp.sha.5114f85\x00v0.4.0")
put("semver", "numbers", "18446744073709551615.0.0\x001.0.0-0.3.7\x001.0.0-x.7.z.92")

# instance_message: stream, then the "frame the input" flag, then 4 bytes that cut it.
put("instance_message", "framed_args", b"corvanta-phone\nsip:201@pbx.test\n/home/user"
    + b"\x01" + b"\x10\x20\x30\x40")
def instance(args, cwd):
    out = b"CVI1" + struct.pack("<I", len(args))
    for a in args + [cwd]:
        out += struct.pack("<I", len(a)) + a
    return out


put("instance_message", "encoded", instance([b"corvanta-phone", b"tel:201"], b"/tmp")
    + b"\x00" + b"\x03\x00\x00\x00")
put("instance_message", "framed_empty", b"" + b"\x01" + b"\x00\x00\x00\x00")

# external_command: one argument per line.
put("external_command", "sip", "sip:201@pbx.example.com;transport=ws")
put("external_command", "tel", "--minimized\ntel:%2B1%20555%200100?x=1")
put("external_command", "callto", '"callto://+15550100"')
put("external_command", "switches", "/Answer\n/hangupall")
put("external_command", "number", "+1 (555) 0100")
put("external_command", "bad_utf8", b"sip:%C3%28%E2%82\n12\xff\xfe")

# recording_name
for i, name in enumerate(["Call with Ann 2024-05-01 12.00.wav", "../../etc/passwd",
                          "%2e%2e%2fsecret.wav", ".hidden", "Ünal%20%E2%80%94%20201"]):
    put("recording_name", f"name{i}", name)

# texting_route: path, then the method pick and the "pick a method" flag.
uuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"
put("texting_route", "messages", f"/v1/desktop/conversations/{uuid}/messages?limit=50&before=x".encode()
    + b"\x00\x01")
put("texting_route", "query_dots", f"/v1/desktop/conversations?cursor=a..b&limit=5".encode()
    + b"\x00\x01")
put("texting_route", "read", f"/v1/desktop/conversations/{uuid}/read".encode() + b"\x01\x01")
put("texting_route", "sms", b"/v1/desktop/sms" + b"\x00\x01")
put("texting_route", "send", b"/v1/desktop/messages" + b"\x01\x01")

# contact_address: id, then the collection pick.
put("contact_address", "plain", b"id-00001\x00")
put("contact_address", "odd", "a/b?c#d%e ü..".encode() + b"\x01")

# asset_lookup: request paths.
for i, path in enumerate(["/", "/index.html", "/help", "/help/", "/assets/main.js", "/nowhere",
                          "/assets/../index.html"]):
    put("asset_lookup", f"path{i}", path)
