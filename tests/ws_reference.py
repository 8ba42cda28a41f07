#!/usr/bin/env python3
"""wsproto (python3-wsproto) as an independent WebSocket peer for ws_codec_test.

  ws_reference.py client   prints the hex of a stream of client frames wsproto
                           makes (masked with its own random keys, fragmented,
                           pings, a close with a code), then one line per
                           message a server must decode from it.
  ws_reference.py server   reads the hex of a stream of server frames on stdin
                           and prints one line per message wsproto reads from
                           it; a frame wsproto refuses prints "error ..." and
                           exits 1.

Message lines: "text <hex>", "binary <hex>", "ping <hex>", "pong <hex>",
"close" (client) or "close <code> <reason hex>" (server).
"""

import sys

from wsproto.frame_protocol import CloseReason, FrameProtocol, Opcode, ParseFailed


def client():
    p = FrameProtocol(client=True, extensions=[])
    out = bytearray()
    expected = []

    def whole(payload):
        out.extend(p.send_data(payload, fin=True))
        if isinstance(payload, str):
            expected.append("text " + payload.encode().hex())
        else:
            expected.append("binary " + bytes(payload).hex())

    whole("")
    whole("héllo ☃ 🎉")
    whole('["REQ","sub",{"kinds":[1],"limit":10}]')
    # Lengths around each header form.
    for n in (125, 126, 127, 65535, 65536, 200003):
        whole(bytes((i * 7 + n) & 0xFF for i in range(n)))
    whole("é" * 40000)  # 80000 bytes of text, a 64-bit length

    # Fragmented text with a ping and a pong between the fragments.
    out.extend(p.send_data("frag", fin=False))
    out.extend(p.ping(b"between"))
    expected.append("ping " + b"between".hex())
    out.extend(p.send_data("mented ", fin=False))
    out.extend(p.pong(b"unasked"))
    expected.append("pong")
    out.extend(p.send_data("text", fin=True))
    expected.append("text " + "fragmented text".encode().hex())

    # Fragmented binary, an empty fragment in the middle.
    out.extend(p.send_data(b"\x00\xff", fin=False))
    out.extend(p.send_data(b"", fin=False))
    out.extend(p.send_data(b"\x80" * 70000, fin=True))
    expected.append("binary " + (b"\x00\xff" + b"\x80" * 70000).hex())

    # A character split between two fragments: wsproto's own frame writer with
    # the raw bytes (send_data encodes whole strings only).
    out.extend(p._serialize_frame(Opcode.TEXT, b"caf\xc3", fin=False))
    out.extend(p._serialize_frame(Opcode.CONTINUATION, b"\xa9 \xe2\x98", fin=False))
    out.extend(p._serialize_frame(Opcode.CONTINUATION, b"\x83", fin=True))
    expected.append("text " + "café ☃".encode().hex())

    out.extend(p.ping(bytes(range(125))))
    expected.append("ping " + bytes(range(125)).hex())
    out.extend(p.close(code=1001, reason="going away"))
    expected.append("close")

    print(bytes(out).hex())
    for line in expected:
        print(line)


def server():
    data = bytes.fromhex(sys.stdin.read().strip())
    p = FrameProtocol(client=True, extensions=[])
    p.receive_bytes(data)
    message = None  # (opcode, pieces) of a data message being read
    try:
        for frame in p.received_frames():
            if frame.opcode in (Opcode.TEXT, Opcode.BINARY, Opcode.CONTINUATION):
                if message is None:
                    message = (frame.opcode, [])
                message[1].append(frame.payload.encode() if isinstance(frame.payload, str) else bytes(frame.payload))
                if frame.message_finished:
                    kind = "text" if message[0] is Opcode.TEXT else "binary"
                    print(kind, b"".join(message[1]).hex())
                    message = None
            elif frame.opcode is Opcode.PING:
                print("ping", bytes(frame.payload).hex())
            elif frame.opcode is Opcode.PONG:
                print("pong", bytes(frame.payload).hex())
            elif frame.opcode is Opcode.CLOSE:
                code, reason = frame.payload
                print("close", int(code), (reason or "").encode().hex())
    except ParseFailed as e:
        print("error", e, "code", e.code)
        sys.exit(1)
    if message is not None:
        print("error a message left unfinished")
        sys.exit(1)


if __name__ == "__main__":
    {"client": client, "server": server}[sys.argv[1]]()
