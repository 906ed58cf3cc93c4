#!/usr/bin/env python3
"""The peer device of the JSON-RPC benchmark: the link a device scripted
with python3-websockets (Debian) would open, over TLS with the device
password as a bearer token. It answers "RPC.List" with the same list of
methods as the simulated device and every other method with "method not
found"; notifications are ignored.

    py_device.py URL CA_FILE PASSWORD

Prints "linked" once the link is open and serves until the link closes or
SIGTERM.
"""
import asyncio
import json
import signal
import ssl
import sys

import websockets

METHODS = [
    "FS.Format", "FS.Mount", "FS.Put", "FS.Get", "FS.Rename", "FS.Remove", "FS.List",
    "OTA.End", "OTA.Write", "OTA.Begin", "RPC.Describe", "Sys.Set", "Sys.Reboot",
    "Sys.GetInfo", "RPC.List",
]


def answer(frame):
    try:
        req = json.loads(frame)
    except ValueError:
        return None
    if not isinstance(req, dict) or "id" not in req:
        return None
    if req.get("method") == "RPC.List":
        return json.dumps({"id": req["id"], "result": METHODS}, separators=(",", ":"))
    return json.dumps({"id": req["id"], "error": {"code": -32601, "message": "method not found"}},
                      separators=(",", ":"))


async def serve(url, ca_file, password):
    ctx = ssl.create_default_context(cafile=ca_file)
    headers = {"Authorization": "Bearer " + password}
    async with websockets.connect(url, ssl=ctx, extra_headers=headers, compression=None,
                                  max_size=None) as ws:
        print("linked", flush=True)
        async for frame in ws:
            reply = answer(frame)
            if reply is not None:
                await ws.send(reply)


def main():
    if len(sys.argv) != 4:
        print("usage: py_device.py URL CA_FILE PASSWORD", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    asyncio.run(serve(*sys.argv[1:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
