"""A minimal line relay on another runtime (asyncio), the peer that
bench/proxy.sh measures beside the proxy: GET /foo-proxy on 8081 is sent on
to 127.0.0.1:7999, and each upstream line goes to the caller as one chunk,
drained before the next line is read, and printed on standard output
unbuffered as the proxy does. Only what the benchmark needs: GET,
a close-delimited upstream body, lines up to 4096 bytes."""

import asyncio
import os

UPSTREAM = ("127.0.0.1", 7999)


async def relay(reader, writer):
    while (await reader.readline()) not in (b"\r\n", b"\n", b""):
        pass
    up_reader, up_writer = await asyncio.open_connection(*UPSTREAM)
    up_writer.write(b"GET /foo HTTP/1.1\r\nHost: localhost:7999\r\n\r\n")
    await up_writer.drain()
    while (await up_reader.readline()) not in (b"\r\n", b"\n", b""):
        pass
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    while True:
        line = await up_reader.readline()
        if not line:
            break
        text = line.rstrip(b"\n").rstrip(b"\r")
        os.write(1, b"writing to response:  " + text + b"\n")
        body = text + b"\n"
        writer.write(b"%x\r\n%s\r\n" % (len(body), body))
        await writer.drain()
    writer.write(b"0\r\n\r\n")
    await writer.drain()
    up_writer.close()
    writer.close()


async def main():
    server = await asyncio.start_server(relay, "127.0.0.1", 8081, limit=4096 * 2)
    async with server:
        await server.serve_forever()


asyncio.run(main())
