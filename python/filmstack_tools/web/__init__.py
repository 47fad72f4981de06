"""filmstack-web: a local page for building a stack and seeing its spectra
live. The server listens on 127.0.0.1 unless told otherwise."""

from __future__ import annotations

import argparse
import ipaddress
import socket
import sys
from collections.abc import Sequence


def _is_loopback(host: str) -> bool:
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return int(s.getsockname()[1])


def main(argv: Sequence[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="filmstack-web", description=__doc__)
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1: this machine only)")
    p.add_argument("--port", type=int, default=0, help="port (default: a free one)")
    p.add_argument("--open", action="store_true", help="open the page in the default browser")
    args = p.parse_args(argv)
    try:
        import uvicorn

        from .app import create_app
    except ImportError as e:
        print(f"filmstack-web: needs FastAPI and uvicorn ({e})", file=sys.stderr)
        return 2
    if not _is_loopback(args.host):
        print(f"filmstack-web: warning: listening on {args.host}, not only on this machine: "
              "anyone who can reach it can use the page and the server's CPU", file=sys.stderr)
    port = args.port or free_port(args.host)
    shown = f"[{args.host}]" if ":" in args.host else args.host
    url = f"http://{shown}:{port}/"
    print(f"filmstack-web: serving {url} (Ctrl-C stops)", flush=True)
    if args.open:
        import webbrowser

        webbrowser.open(url)
    uvicorn.run(create_app(), host=args.host, port=port, log_level="warning")
    return 0
