#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The benchmark's Python reference: a requests Session, keep-alive, same
output lines as tarvo-bench.

    requests-client.py URL BODY_BYTES POSTS WARMUP [new]
        sequential POSTs on one Session, or with "new" a new Session for
        every POST (closed after it)
    requests-client.py resident URL COUNT...
        resident memory per Session that holds an open connection
"""
import os
import sys
import time

import requests

HEADERS = {"Content-Type": "application/octet-stream"}


def measure(url, body_bytes, posts, warm_up, new_session):
    body = b"b" * body_bytes
    shared = requests.Session()

    def post():
        if not new_session:
            return shared.post(url, data=body, headers=HEADERS)
        with requests.Session() as session:
            return session.post(url, data=body, headers=HEADERS)

    for _ in range(warm_up):
        post()
    cpu_start = time.process_time()
    wall_start = time.monotonic()
    good = sum(post().status_code == 200 for _ in range(posts))
    cpu = time.process_time() - cpu_start
    wall = time.monotonic() - wall_start
    name = "python-requests-new" if new_session else "python-requests"
    print(f"client={name} body={body_bytes} posts={posts} ok={good} "
          f"cpu_us_per_post={cpu / posts * 1e6:.3f} "
          f"posts_per_s={posts / wall:.1f}")
    return 0 if good == posts else 1


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def resident(url, counts):
    """As tarvo-bench resident: the resident memory the Sessions add, each
    after one small POST whose connection it keeps open."""
    body = b"b" * 64
    sessions = []
    baseline = resident_kib()
    failed = 0
    for count in sorted(counts):
        while len(sessions) < count:
            session = requests.Session()
            failed += session.post(url, data=body,
                                   headers=HEADERS).status_code != 200
            sessions.append(session)
        now = resident_kib()
        print(f"resident=python-requests clients={count} "
              f"baseline_kib={baseline} resident_kib={now} "
              f"kib_per_client={(now - baseline) / count:.1f} failed={failed}")
    return 0 if failed == 0 else 1


def main():
    if sys.argv[1] == "resident":
        return resident(sys.argv[2], [int(c) for c in sys.argv[3:]])
    url, body_bytes, posts, warm_up = sys.argv[1], *map(int, sys.argv[2:5])
    return measure(url, body_bytes, posts, warm_up,
                   len(sys.argv) > 5 and sys.argv[5] == "new")


if __name__ == "__main__":
    sys.exit(main())
