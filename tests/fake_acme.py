#!/usr/bin/env python3
"""A scripted ACME authority (RFC 8555) over HTTPS on 127.0.0.1, for tests of
obtaining a certificate in what a real authority can't be made to do: orders
left pending, challenges it doesn't offer, invalid orders with and without a
detail, issued chains that don't fit their key, odd bodies.

Usage: fake_acme.py DIR. Makes DIR/server.pem (its own certificate, also the
trust anchor a client needs) and an issuing CA, prints
"listening on https://127.0.0.1:PORT/dir" and serves until killed. Signatures
are not checked. Before every new order it reads DIR/scenario.json (all keys
optional):
  "authz":      statuses of the order's authorizations, e.g. ["pending"]
  "offer":      challenge types each pending authorization offers
  "validate":   per challenge type: "valid", "invalid" or "pending" (never decided)
  "detail":     per challenge type: the detail of its problem when invalid;
                null gives a problem with no detail
  "retry_after": seconds sent with every answer to a poll of the order
  "pending_polls": polls of the order answered "pending" before its challenges count
  "issue":      "signed" (the CSR's key, signed by the CA), "mismatched" (a
                leaf for another key), "no_certificate" or "not_utf8"
  "chain_suffix": text put after the issued chain
  "days":       the issued leaf's validity in days
Every request is appended to DIR/requests.jsonl as {"method", "path",
"payload"}. Tokens are "order{N}-{type}", so tests know them beforehand.
"""

import base64
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading

DIR = sys.argv[1]
LOCK = threading.Lock()
ORDERS = {}   # id -> dict
AUTHZ = {}    # id -> dict
BASE = ""


def openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], check=True, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def path(name):
    return os.path.join(DIR, name)


def make_keys():
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("server.key"), "-out", path("server.pem"), "-days", "2",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Fake ACME CA")
    # A key no CSR will hold: the "mismatched" leaf is made for it.
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("other.key"), "-out", path("other.csr"), "-subj", "/CN=other",
            "-addext", "subjectAltName=DNS:relay.test")


def scenario():
    try:
        with open(path("scenario.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def issue(csr_der, sc):
    kind = sc.get("issue", "signed")
    if kind == "no_certificate":
        return b"there is no certificate here\n"
    if kind == "not_utf8":
        return b"-----BEGIN CERTIFICATE-----\n\xff\xfe\xfd\n-----END CERTIFICATE-----\n"
    with open(path("req.der"), "wb") as f:
        f.write(csr_der)
    if kind == "mismatched":
        openssl("req", "-in", path("other.csr"), "-outform", "DER", "-out", path("req.der"))
    days = str(sc.get("days", 90))
    openssl("x509", "-req", "-inform", "DER", "-in", path("req.der"), "-CA", path("ca.pem"), "-CAkey",
            path("ca.key"), "-copy_extensions", "copy", "-days", days, "-set_serial",
            str(secrets.randbits(63)), "-out", path("leaf.pem"))
    with open(path("leaf.pem"), "rb") as f:
        leaf = f.read()
    with open(path("ca.pem"), "rb") as f:
        ca = f.read()
    return leaf + ca + sc.get("chain_suffix", "").encode()


def order_json(order):
    body = {
        "status": order["status"],
        "identifiers": [{"type": "dns", "value": order["domain"]}],
        "authorizations": [f"{BASE}/authz/{a}" for a in order["authz"]],
        "finalize": f"{BASE}/finalize/{order['id']}",
    }
    if order["status"] == "valid":
        body["certificate"] = f"{BASE}/cert/{order['id']}"
    return body


def settle(order):
    """The order's status once its challenges have been answered."""
    if order["status"] != "pending":
        return
    sc = order["scenario"]
    statuses = []
    for a in order["authz"]:
        authz = AUTHZ[a]
        if authz["status"] == "pending" and authz["answered"]:
            outcome = sc.get("validate", {}).get(authz["answered"], "valid")
            if order["polls"] < sc.get("pending_polls", 0):
                outcome = "pending"
            if outcome != "pending":
                authz["status"] = outcome
                for c in authz["challenges"]:
                    if c["type"] == authz["answered"]:
                        c["status"] = outcome
                        if outcome == "invalid":
                            detail = sc.get("detail", {}).get(c["type"], "the answer was wrong")
                            problem = {"type": "urn:ietf:params:acme:error:unauthorized", "status": 403}
                            if detail is not None:
                                problem["detail"] = detail
                            c["error"] = problem
        statuses.append(authz["status"])
    if any(s == "invalid" for s in statuses):
        order["status"] = "invalid"
    elif all(s == "valid" for s in statuses):
        order["status"] = "ready"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, payload):
        with LOCK, open(path("requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "payload": payload}) + "\n")

    def answer(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Replay-Nonce", secrets.token_urlsafe(16))
        self.send_header("Cache-Control", "no-store")
        if body or content_type:
            self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.record(None)
        self.answer(200, b"", "")

    def do_GET(self):
        self.record(None)
        if self.path == "/dir":
            self.answer(200, {"newNonce": f"{BASE}/nonce", "newAccount": f"{BASE}/account",
                              "newOrder": f"{BASE}/order", "revokeCert": f"{BASE}/revoke",
                              "keyChange": f"{BASE}/key-change", "meta": {"termsOfService": f"{BASE}/terms"}})
        elif self.path == "/nonce":
            self.answer(204, b"", "")
        else:
            self.answer(404, {"type": "urn:ietf:params:acme:error:malformed", "detail": "no such resource"},
                        "application/problem+json")

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            jws = json.loads(raw)
            payload_text = b64url_decode(jws["payload"]).decode() if jws.get("payload") else ""
            payload = json.loads(payload_text) if payload_text else None
        except Exception:  # noqa: BLE001 - a malformed request is answered, not fatal
            self.record(None)
            self.answer(400, {"type": "urn:ietf:params:acme:error:malformed", "detail": "not a JWS"},
                        "application/problem+json")
            return
        self.record(payload)
        parts = self.path.strip("/").split("/")
        with LOCK:
            self.route(parts, payload)

    def route(self, parts, payload):
        if parts == ["account"]:
            self.answer(201, {"status": "valid", "contact": payload.get("contact", [])},
                        headers=[("Location", f"{BASE}/acct/1")])
        elif parts == ["order"]:
            sc = scenario()
            oid = len(ORDERS) + 1
            domain = payload["identifiers"][0]["value"]
            order = {"id": oid, "domain": domain, "status": "pending", "authz": [], "polls": 0, "scenario": sc}
            for i, status in enumerate(sc.get("authz", ["pending"])):
                aid = f"{oid}-{i}"
                offer = sc.get("offer", ["http-01", "tls-alpn-01", "dns-01"])
                AUTHZ[aid] = {"status": status, "domain": domain, "answered": None,
                              "challenges": [{"type": t, "url": f"{BASE}/chall/{aid}/{t}",
                                              "token": f"order{oid}-{t}", "status": "pending"} for t in offer]}
                order["authz"].append(aid)
            if all(AUTHZ[a]["status"] == "valid" for a in order["authz"]):
                order["status"] = "ready"
            ORDERS[oid] = order
            self.answer(201, order_json(order), headers=[("Location", f"{BASE}/orders/{oid}")])
        elif len(parts) == 2 and parts[0] == "authz" and parts[1] in AUTHZ:
            a = AUTHZ[parts[1]]
            self.answer(200, {"status": a["status"], "identifier": {"type": "dns", "value": a["domain"]},
                              "challenges": a["challenges"]})
        elif len(parts) == 3 and parts[0] == "chall" and parts[1] in AUTHZ:
            a = AUTHZ[parts[1]]
            a["answered"] = parts[2]
            c = next(c for c in a["challenges"] if c["type"] == parts[2])
            c["status"] = "processing"
            self.answer(200, c)
        elif len(parts) == 2 and parts[0] == "orders" and int(parts[1]) in ORDERS:
            order = ORDERS[int(parts[1])]
            settle(order)
            order["polls"] += 1
            headers = []
            if "retry_after" in order["scenario"]:
                headers.append(("Retry-After", str(order["scenario"]["retry_after"])))
            self.answer(200, order_json(order), headers=headers)
        elif len(parts) == 2 and parts[0] == "finalize" and int(parts[1]) in ORDERS:
            order = ORDERS[int(parts[1])]
            order["chain"] = issue(b64url_decode(payload["csr"]), order["scenario"])
            order["status"] = "valid"
            self.answer(200, order_json(order), headers=[("Location", f"{BASE}/orders/{order['id']}")])
        elif len(parts) == 2 and parts[0] == "cert" and int(parts[1]) in ORDERS:
            self.answer(200, ORDERS[int(parts[1])]["chain"], "application/pem-certificate-chain")
        else:
            self.answer(404, {"type": "urn:ietf:params:acme:error:malformed", "detail": "no such resource"},
                        "application/problem+json")


def main():
    global BASE
    make_keys()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(path("server.pem"), path("server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    BASE = f"https://127.0.0.1:{server.server_address[1]}"
    print(f"listening on {BASE}/dir", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
