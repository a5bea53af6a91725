"""Keeps the machine's resolver busy: N threads (64 by default) each look up a random name under
`.invalid` over and over, so that N look-ups are in flight until the time given (or Ctrl-C). It sends
nothing itself: each look-up goes wherever the machine's resolver configuration sends it. Used to
check that tests whose texts pass through a failed look-up hold while other processes resolve too:

    python tests/python/lookup_load.py [--threads 64] [--seconds 600]

Every 10 s it prints how many look-ups ended and how each ended (the resolver's reasons)."""

import argparse
import collections
import random
import socket
import string
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()
    deadline = time.monotonic() + args.seconds
    outcomes = collections.Counter()
    slowest = [0.0]
    lock = threading.Lock()

    def worker(seed):
        rng = random.Random(seed)
        while time.monotonic() < deadline:
            name = "".join(rng.choice(string.ascii_lowercase) for _ in range(12)) + ".invalid"
            start = time.monotonic()
            try:
                socket.getaddrinfo(name, 80)
                reason = "resolved"
            except socket.gaierror as e:
                reason = e.strerror
            took = time.monotonic() - start
            with lock:
                outcomes[reason] += 1
                slowest[0] = max(slowest[0], took)

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(args.threads)]
    for t in threads:
        t.start()
    while time.monotonic() < deadline:
        time.sleep(min(10, max(0.0, deadline - time.monotonic())))
        with lock:
            print(f"{sum(outcomes.values())} look-ups, slowest {slowest[0]:.1f} s: {dict(outcomes)}", flush=True)
            slowest[0] = 0.0


if __name__ == "__main__":
    main()
