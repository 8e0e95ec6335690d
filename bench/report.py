#!/usr/bin/python3
"""Turns the benchmark's result lines into a markdown table: per case and
client the median CPU time per POST, its ratio to raw libcurl with Tarvo's
options (curl-same), the spread between repetitions and the median rate.

    report.py RESULTS_FILE
"""
import collections
import statistics
import sys

ORDER = ["tarvo", "curl-same", "curl-defaults", "curl-new-handle", "httplib",
         "httplib-nagle", "poco", "python-requests"]
LABELS = {
    "tarvo": "Tarvo `Request::post`",
    "curl-same": "raw libcurl, Tarvo's options (baseline)",
    "curl-defaults": "raw libcurl, Tarvo's options but libcurl's default signals",
    "curl-new-handle": "libcurl, new easy handle per POST",
    "httplib": "cpp-httplib, keep-alive, TCP_NODELAY",
    "httplib-nagle": "cpp-httplib, keep-alive, its defaults (Nagle on)",
    "poco": "Poco HTTP(S)ClientSession, keep-alive",
    "python-requests": "Python requests Session",
}


def size_label(size):
    for unit, factor in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= factor:
            return f"{size // factor} {unit}"
    return f"{size} B"


def main():
    samples = collections.defaultdict(list)
    rates = collections.defaultdict(list)
    for line in open(sys.argv[1]):
        fields = dict(item.split("=", 1) for item in line.split())
        key = (fields["scheme"], int(fields["body"]), fields["client"])
        samples[key].append(float(fields["cpu_us_per_post"]))
        rates[key].append(float(fields["posts_per_s"]))
    cases = sorted({(scheme, body) for scheme, body, _ in samples},
                   key=lambda c: (c[0], c[1]))
    print("| case | client | CPU µs per POST (median) | × baseline | spread | POSTs/s |")
    print("|---|---|---:|---:|---:|---:|")
    for scheme, body in cases:
        baseline = samples.get((scheme, body, "curl-same"))
        base = statistics.median(baseline) if baseline else None
        for client in ORDER:
            values = samples.get((scheme, body, client))
            if not values:
                continue
            median = statistics.median(values)
            spread = (max(values) - min(values)) / median if median else 0
            ratio = f"{median / base:.2f}" if base else "-"
            print(f"| {scheme} {size_label(body)} | {LABELS[client]} | "
                  f"{median:.1f} | {ratio} | {spread:.0%} | "
                  f"{statistics.median(rates[(scheme, body, client)]):.0f} |")


if __name__ == "__main__":
    main()
