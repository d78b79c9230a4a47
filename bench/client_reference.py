#!/usr/bin/env python3
"""A reference load client on another runtime (Python asyncio), for the
client benchmark: the same options, requests and log lines as the client,
events cut at LF LF only."""

import argparse
import asyncio
import os
import signal


def log(text: bytes) -> None:
    os.write(2, b"client_reference.py:1: " + text)


async def stream(index: int, host: str, port: int, path: str) -> None:
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError as error:
        log(b"failed to make request: %s\n" % str(error).encode())
        return
    writer.write(f"GET /{path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                 "User-Agent: reference/1.0\r\nAccept-Encoding: gzip\r\n\r\n".encode())
    try:
        await reader.readuntil(b"\r\n\r\n")
        while True:
            log(b"waiting for event\n")
            try:
                block = await reader.readuntil(b"\n\n")
            except asyncio.IncompleteReadError as end:
                if end.partial:
                    log(b"client %d got event: %s \n" % (index, end.partial))
                log(b"Got EOF\n")
                return
            log(b"client %d got event: %s \n" % (index, block[:-2]))
    except asyncio.CancelledError:
        log(b"Got EOF\n")
    finally:
        writer.close()


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("-host", default="localhost")
    parser.add_argument("-port", type=int, default=7000)
    parser.add_argument("-endpoint", default="stream")
    parser.add_argument("-clients", type=int, default=1)
    options = parser.parse_args()
    tasks = [asyncio.ensure_future(stream(i, options.host, options.port, options.endpoint))
             for i in range(options.clients)]
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGINT, lambda: [task.cancel() for task in tasks])
    os.write(1, b"waiting\n")
    await asyncio.gather(*tasks, return_exceptions=True)
    os.write(1, b"done\n")


if __name__ == "__main__":
    asyncio.run(main())
