#!/usr/bin/env python3
"""Independent WebSocket peer for the tests, built on python3-websockets.

  ws_peer.py server           echo server on 127.0.0.1, prints "PORT <n>"
  ws_peer.py client URL       runs the exchange below against URL, prints
                              "RESULT ok" or "RESULT fail: <why>"

The server echoes every message with its type. Three texts are commands:
"fragment-me" is answered by a text message in three fragments,
"ping-me" by a ping and, once the pong is back, the text "pong ok",
"close-me" by a close frame with code 1000.
"""
import asyncio
import sys

import websockets

SIZES = [0, 125, 126, 65535, 65536, 1 << 20]


def payload(n, salt):
    return bytes((i * 7 + salt) % 94 + 33 for i in range(n))


async def echo(ws, path=None):
    async for msg in ws:
        if msg == "fragment-me":
            await ws.send(["first ", "second ", "third"])
        elif msg == "ping-me":
            pong = await ws.ping(b"abc")
            await asyncio.wait_for(pong, 10)
            await ws.send("pong ok")
        elif msg == "close-me":
            await ws.close(1000, "bye")
        else:
            await ws.send(msg)


async def serve():
    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await asyncio.Future()


async def exchange(url):
    async with websockets.connect(url, max_size=None, subprotocols=["chat"]) as ws:
        if ws.subprotocol != "chat":
            return "subprotocol %r" % ws.subprotocol
        for n in SIZES:
            for kind in ("text", "binary"):
                data = payload(n, n % 13)
                msg = data.decode() if kind == "text" else data
                await ws.send(msg)
                back = await asyncio.wait_for(ws.recv(), 20)
                if back != msg:
                    return "%s echo of %d bytes differs" % (kind, n)
        await ws.send(["frag", "men", "ted"])
        back = await asyncio.wait_for(ws.recv(), 20)
        if back != "fragmented":
            return "fragmented echo %r" % back
        pong = await ws.ping(b"xyz")
        await asyncio.wait_for(pong, 10)
        await asyncio.wait_for(ws.close(), 10)
        if ws.close_code != 1005:  # our close answer carries no code
            return "close code %r" % ws.close_code
    return None


def main():
    if sys.argv[1] == "server":
        asyncio.run(serve())
        return 0
    try:
        why = asyncio.run(exchange(sys.argv[2]))
    except Exception as e:  # any failure is the test's result
        why = "%s: %s" % (type(e).__name__, e)
    print("RESULT ok" if why is None else "RESULT fail: " + why, flush=True)
    return 0 if why is None else 1


if __name__ == "__main__":
    sys.exit(main())
