#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Where a client's instructions per POST go, from two callgrind runs of the
same client that differ only in the number of POSTs, so that the start-up
drops out.

    top-functions.py SHORT.out LONG.out POSTS_BETWEEN [COUNT]
    top-functions.py --fields SHORT.out LONG.out POSTS_BETWEEN

Prints the instructions per POST spent outside curl_easy_perform (what the
client itself adds around libcurl's transfer) and inside it, with the part of
the inside that runs in the client's own answer sinks (libcurl's callbacks),
then the COUNT functions with the most own instructions per POST. With
--fields, the same four figures as one line of key=value pairs for the
benchmark's results.
"""
import re
import subprocess
import sys


def costs(path, inclusive):
    text = subprocess.run(
        ["callgrind_annotate", "--threshold=100",
         f"--inclusive={'yes' if inclusive else 'no'}", path],
        capture_output=True, text=True, check=True).stdout
    result = {}
    for line in text.splitlines():
        match = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*)", line)
        if not match or "PROGRAM TOTALS" in line:
            continue
        name = match.group(2).strip()
        if name.startswith("=>"):
            continue
        result[name] = result.get(name, 0) + int(match.group(1).replace(",", ""))
    return result


def per_post(short, long_, posts):
    return {name: (long_.get(name, 0) - short.get(name, 0)) / posts
            for name in set(short) | set(long_)}


def find(costs_by_name, *parts):
    """The largest inclusive cost among the entries naming a function (one
    function can be listed once per source file it has lines in)."""
    return max((cost for name, cost in costs_by_name.items()
                if all(part in name for part in parts)), default=0)


# The body and header sinks of Tarvo and of the benchmark's raw client.
SINKS = ("OnAnswerHeaderLine", "OnAnswerBodyBytes", "AppendToString")


def main():
    args = sys.argv[1:]
    fields = args[:1] == ["--fields"]
    if fields:
        args = args[1:]
    short_path, long_path, posts = args[0], args[1], int(args[2])
    count = int(args[3]) if len(args) > 3 else 5
    inclusive = per_post(costs(short_path, True), costs(long_path, True), posts)
    whole = find(inclusive, "_Function_handler", "_M_invoke")
    transfer = find(inclusive, "curl_easy_perform")
    # The client's answer sinks are libcurl's callbacks: they run inside
    # curl_easy_perform and are counted there.
    sinks = sum(find(inclusive, name) for name in SINKS)
    if fields:
        print(f"instructions_per_post={whole:.0f} "
              f"outside_perform={whole - transfer:.0f} "
              f"inside_perform={transfer:.0f} sinks={sinks:.0f}")
        return
    print(f"instructions per POST: {whole:.0f} in all, {whole - transfer:.0f} "
          f"outside curl_easy_perform, {transfer:.0f} inside it (of which "
          f"{sinks:.0f} in the client's own answer sinks)")
    own = per_post(costs(short_path, False), costs(long_path, False), posts)
    total = sum(own.values())
    for name, cost in sorted(own.items(), key=lambda item: -item[1])[:count]:
        print(f"{cost:9.0f} per POST ({cost / total:5.1%})  {name[:110]}")


if __name__ == "__main__":
    main()
