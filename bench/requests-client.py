#!/usr/bin/python3
"""The benchmark's Python reference: a requests Session, keep-alive, same
output line as tarvo-bench.

    requests-client.py URL BODY_BYTES POSTS WARMUP
"""
import sys
import time

import requests


def main():
    url, body_bytes, posts, warm_up = sys.argv[1], *map(int, sys.argv[2:5])
    body = b"b" * body_bytes
    headers = {"Content-Type": "application/octet-stream"}
    session = requests.Session()
    for _ in range(warm_up):
        session.post(url, data=body, headers=headers)
    cpu_start = time.process_time()
    wall_start = time.monotonic()
    good = sum(session.post(url, data=body, headers=headers).status_code == 200
               for _ in range(posts))
    cpu = time.process_time() - cpu_start
    wall = time.monotonic() - wall_start
    print(f"client=python-requests body={body_bytes} posts={posts} ok={good} "
          f"cpu_us_per_post={cpu / posts * 1e6:.3f} "
          f"posts_per_s={posts / wall:.1f}")
    return 0 if good == posts else 1


if __name__ == "__main__":
    sys.exit(main())
