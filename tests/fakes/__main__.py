"""Runs one fake service in its own process, for tests written in other languages:

    python3 tests/fakes scripted [--port 0]

prints "PORT <n>" on a line of its own once it listens on 127.0.0.1, and exits when its standard
input closes (so it never outlives the test that started it)."""

import argparse
import importlib
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def main() -> None:
    ap = argparse.ArgumentParser(prog="fakes")
    ap.add_argument("service", help="module name in tests/fakes, e.g. scripted")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    module = importlib.import_module(f"tests.fakes.{args.service}")
    service = module.SERVICE().start(args.port)
    print(f"PORT {service.port}", flush=True)
    done = threading.Event()

    def watch_stdin() -> None:
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait()
    os._exit(0)  # handler threads may be stalled on purpose: do not wait for them


if __name__ == "__main__":
    main()
