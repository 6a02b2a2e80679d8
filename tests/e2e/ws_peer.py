#!/usr/bin/python3
"""A real WebSocket peer (Debian's python3-websockets), run by the tests and
the benchmark with the Debian interpreter that has the package.

  ws_peer.py serve PORT      echo server on 127.0.0.1:PORT; the text
                             "?handshake" is answered with the handshake's
                             path and fields as JSON, "?open" with the number
                             of connections open
  ws_peer.py talk URL PORT MESSAGE...
                             connects to 127.0.0.1:PORT (TLS for wss://, any
                             certificate), sends each message in turn and
                             prints the answers as a JSON list; a message
                             "@N" stands for N bytes of binary data
"""
import asyncio
import json
import socket
import ssl
import sys

import websockets

open_connections = 0


async def echo(ws, path=None):
    global open_connections
    open_connections += 1
    try:
        async for message in ws:
            if message == "?handshake":
                await ws.send(json.dumps({"path": ws.path, "headers": dict(ws.request_headers.raw_items())}))
            elif message == "?open":
                await ws.send(str(open_connections))
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        open_connections -= 1


async def serve(port):
    # No pings: a connection the server under test fails to close must stay visible.
    async with websockets.serve(echo, "127.0.0.1", port, max_size=None, compression=None, ping_interval=None):
        print("ready", flush=True)
        await asyncio.Future()


async def talk(url, port, messages):
    sock = socket.create_connection(("127.0.0.1", port))
    options = {}
    if url.startswith("wss://"):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        options["ssl"] = context
        options["server_hostname"] = url.split("/")[2].split(":")[0]
    answers = []
    async with websockets.connect(url, sock=sock, max_size=None, compression=None, **options) as ws:
        for message in messages:
            if message.startswith("@"):
                data = bytes(i % 251 for i in range(int(message[1:])))
                await ws.send(data)
                reply = await ws.recv()
                answers.append("@%d" % len(reply) if reply == data else "mismatch")
            else:
                await ws.send(message)
                answers.append(await ws.recv())
    print(json.dumps(answers))


def main():
    if sys.argv[1] == "serve":
        asyncio.run(serve(int(sys.argv[2])))
    else:
        asyncio.run(talk(sys.argv[2], int(sys.argv[3]), sys.argv[4:]))


if __name__ == "__main__":
    main()
