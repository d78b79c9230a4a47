#!/usr/bin/env python3
"""A reference intermediary on another runtime (Python asyncio), for the
fan-out benchmark: clients on one port are forwarded to the origin's /stream,
held on the channels of its Grip-Channel answer, and every http-stream
content published on the publish port is written to them as one chunk.
It holds streams only, with no queue bound: just enough to compare."""

import asyncio
import json
import resource
import sys

ORIGIN = ("127.0.0.1", 8080)
channels = {}
origin_slots = None


def header_fields(head: bytes) -> dict:
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        if b":" in line:
            name, value = line.split(b":", 1)
            fields.setdefault(name.strip().lower(), []).append(value.strip())
    return fields


async def ask_origin(path: bytes):
    async with origin_slots:
        reader, writer = await asyncio.open_connection(*ORIGIN)
        writer.write(b"GET " + path + b" HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n")
        head = await reader.readuntil(b"\r\n\r\n")
        fields = header_fields(head)
        body = await reader.readexactly(int(fields.get(b"content-length", [b"0"])[0]))
        writer.close()
        return head.split(b"\r\n", 1)[0], fields, body


async def serve_client(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        status, fields, body = await ask_origin(b"/stream")
        names = [c.split(b";")[0].strip() for v in fields.get(b"grip-channel", []) for c in v.split(b",")]
        if fields.get(b"grip-hold") != [b"stream"] or not names:
            writer.write(status + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return
        head = status + b"\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        writer.write(head + (b"%x\r\n%s\r\n" % (len(body), body) if body else b""))
        for name in names:
            channels.setdefault(name, set()).add(writer)
        await reader.read()
        for name in names:
            channels[name].discard(writer)
    except (OSError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def serve_publisher(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        body = await reader.readexactly(int(header_fields(head).get(b"content-length", [b"0"])[0]))
        items = json.loads(body)["items"]
        for item in items:
            content = item.get("formats", item)["http-stream"]["content"].encode()
            chunk = b"%x\r\n%s\r\n" % (len(content), content)
            for subscriber in channels.get(item["channel"].encode(), ()):
                subscriber.write(chunk)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nPublished\n")
    except (OSError, asyncio.IncompleteReadError, ValueError, KeyError):
        writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    finally:
        writer.close()


async def main(client_port: int, publish_port: int) -> None:
    global origin_slots
    origin_slots = asyncio.Semaphore(128)
    clients = await asyncio.start_server(serve_client, "127.0.0.1", client_port, backlog=4096)
    publishers = await asyncio.start_server(serve_publisher, "127.0.0.1", publish_port)
    print("listening", flush=True)
    async with clients, publishers:
        await asyncio.gather(clients.serve_forever(), publishers.serve_forever())


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
