#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark's result lines (one measurement per line, key=value
pairs, tagged with section=...) into markdown tables, the targets' pass/fail
lines and SVG charts of the growth curves.

    report.py RESULTS_FILE CHART_DIR

Sections: main (one client per process, repeated), pair and growth (Tarvo
and raw libcurl side by side in one process), fresh-pair (a new client per
POST, side by side), peer-pair (Tarvo and the peers side by side), threads,
resident, peak, probe; libcurl-fresh and
libcurl-resident (the same two measurements on each libcurl of the matrix,
from bench/run --libcurls).
"""
import collections
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402 (after the backend is chosen)

ORDER = ["tarvo", "curl-same", "curl-defaults", "curl-new-handle", "httplib",
         "httplib-nagle", "poco", "beast", "python-requests"]
NEW_ORDER = ["tarvo-new", "curl-new-handle", "httplib-new", "poco-new",
             "beast-new", "python-requests-new"]
RESIDENT_ORDER = ["tarvo", "curl-same", "httplib", "poco", "python-requests"]
LABELS = {
    "tarvo": "Tarvo `Request::post`",
    "curl-same": "raw libcurl, Tarvo's options (baseline)",
    "curl-defaults": "raw libcurl, Tarvo's options but libcurl's default signals",
    "curl-new-handle": "libcurl, new easy handle per POST",
    "httplib": "cpp-httplib, keep-alive, TCP_NODELAY",
    "httplib-nagle": "cpp-httplib, keep-alive, its defaults (Nagle on)",
    "poco": "Poco HTTP(S)ClientSession, keep-alive",
    "beast": "Boost.Beast, keep-alive, TCP_NODELAY",
    "python-requests": "Python requests Session",
    "tarvo-new": "Tarvo, new `Request` per POST",
    "httplib-new": "cpp-httplib, new `SSLClient` per POST",
    "poco-new": "Poco, new `Context` and `HTTPSClientSession` per POST",
    "beast-new": "Boost.Beast, new connection per POST, one shared "
                 "`ssl::context`",
    "beast-new-context": "Boost.Beast, new connection and new `ssl::context` "
                         "per POST",
    "python-requests-new": "Python requests, new `Session` per POST",
}
SHORT = {
    "tarvo": "Tarvo", "curl-same": "raw libcurl", "httplib": "cpp-httplib",
    "poco": "Poco", "beast": "Boost.Beast", "python-requests": "Python requests",
    "tarvo-new": "Tarvo", "curl-new-handle": "libcurl", "httplib-new":
    "cpp-httplib", "poco-new": "Poco", "beast-new": "Boost.Beast",
    "python-requests-new": "Python requests",
}
# The kept-alive target: Tarvo's CPU against raw libcurl with its options
# (driven the ordinary way: the URL, a fresh header list and every option set
# for every POST), the median of the per-round ratios in every case, at most
# this (the run before the shared trust store gave 0.98 to 1.01).
KEPT_ALIVE_LIMIT = 1.10


def size_label(size):
    for unit, factor in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= factor:
            return f"{size // factor} {unit}"
    return f"{size} B"


def read(path):
    sections = collections.defaultdict(list)
    for line in open(path):
        fields = dict(item.split("=", 1) for item in line.split())
        sections[fields["section"]].append(fields)
    return sections


def median_by(rows, key, value):
    groups = collections.defaultdict(list)
    for row in rows:
        groups[key(row)].append(float(row[value]))
    return {k: statistics.median(v) for k, v in groups.items()}, groups


def main_table(rows):
    cpu, samples = median_by(
        rows, lambda r: (r["scheme"], int(r["body"]), r["client"]),
        "cpu_us_per_post")
    rate, _ = median_by(
        rows, lambda r: (r["scheme"], int(r["body"]), r["client"]),
        "posts_per_s")
    print("Sequential keep-alive POSTs, one client per process, repeated "
          "(median, × raw libcurl with Tarvo's options, spread = (max − min) "
          "/ median):")
    print()
    print("| case | client | CPU µs per POST (median) | × baseline | spread | POSTs/s |")
    print("|---|---|---:|---:|---:|---:|")
    for scheme, body in sorted({(s, b) for s, b, _ in cpu}):
        base = cpu.get((scheme, body, "curl-same"))
        for client in ORDER:
            key = (scheme, body, client)
            if key not in cpu:
                continue
            values = samples[key]
            spread = (max(values) - min(values)) / cpu[key] if cpu[key] else 0
            ratio = f"{cpu[key] / base:.2f}" if base else "-"
            print(f"| {scheme} {size_label(body)} | {LABELS[client]} | "
                  f"{cpu[key]:.1f} | {ratio} | {spread:.0%} | "
                  f"{rate[key]:.0f} |")
    return cpu, rate


def pair_table(rows, title):
    print(title)
    print()
    print("| case | A / B | CPU ratio | median round | quartiles | A µs per POST | B µs per POST |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for r in rows:
        first, second = r["pair"].split("/")
        control = " (A/A control)" if first == second else ""
        print(f"| {r['scheme']} {size_label(int(r['body']))} | "
              f"{first} / {second}{control} | "
              f"{r['cpu_ratio']} | {r['median_round_ratio']} | "
              f"{r['q1']}–{r['q3']} | {float(r['a_cpu_us_per_post']):.1f} | "
              f"{float(r['b_cpu_us_per_post']):.1f} |")


def new_client_table(cpu, rate, fresh_pairs, chart_dir):
    print("A new client for every POST, over HTTPS with a 64 B body (one "
          "client kind per process, repeated; the full TLS handshake and "
          "whatever the client loads for its trust store, every time):")
    print()
    print("| client | CPU µs per POST (median) | × libcurl new easy handle | POSTs/s |")
    print("|---|---:|---:|---:|")
    base = cpu.get(("https", 64, "curl-new-handle"))
    shown = []
    for client in NEW_ORDER:
        key = ("https", 64, client)
        if key not in cpu:
            continue
        shown.append(client)
        ratio = f"{cpu[key] / base:.3f}" if base else "-"
        print(f"| {LABELS[client]} | {cpu[key]:.1f} | {ratio} | "
              f"{rate[key]:.0f} |")
    print()
    for r in fresh_pairs:
        print(f"Side by side in one process (ABAB blocks of "
              f"{r['posts_per_block']}, {r['rounds']} rounds): a new Request "
              f"costs {r['cpu_ratio']} × a new easy handle in CPU (median "
              f"round {r['median_round_ratio']}, quartiles "
              f"{r['q1']}–{r['q3']}; {float(r['a_cpu_us_per_post']):.0f} µs "
              f"against {float(r['b_cpu_us_per_post']):.0f} µs per POST).")
    fig, ax = plt.subplots(figsize=(7, 3.2))
    values = [cpu[("https", 64, c)] / 1000 for c in shown]
    bars = ax.barh([SHORT[c] for c in shown], values,
                   color=["tab:blue" if c == "tarvo-new" else "tab:gray"
                          for c in shown])
    ax.bar_label(bars, labels=[f"{v:.2f} ms" for v in values], padding=3)
    if base:
        ax.axvline(base / 10000, color="tab:red", linestyle=":",
                   label="target for Tarvo: 0.1 × libcurl")
        ax.legend(loc="upper right")
    ax.invert_yaxis()
    ax.set_xlabel("CPU ms per POST (new client per POST, HTTPS, 64 B)")
    ax.set_xlim(0, max(values) * 1.25)
    ax.set_title("A new client for every POST")
    save(fig, chart_dir, "new-client.svg")


# A new Request and its first HTTPS POST against Boost.Beast opening a new
# connection for every POST with one shared `ssl::context`, side by side in
# CPU: at most this (it was 1.33 to 1.37 when Beast first ran beside it).
NEW_CONNECTION_LIMIT = 1.10

# What the profiles of Tarvo and the peers found (the figures are callgrind's
# instructions per POST, exact, and strace -c's system calls per POST; they
# change only with the code or a libcurl, not from run to run).
PEERS_KEPT_ALIVE = """\
Where the gap to Poco and Boost.Beast on the kept-alive loop comes from:
libcurl's own work for every transfer. Instructions per 64 B POST over HTTP
(callgrind, runs of 200 and 1,200 POSTs subtracted, as `bench/run --profile`
counts them; Debian's libcurl 7.88.1 / 8.21.0): Tarvo 60,864 / 67,695, of
which 58,579 / 64,770 inside `curl_easy_perform`; raw libcurl driven the
ordinary way 71,181 / 72,206; Poco 48,200; Beast 13,403. Within libcurl, per
POST: its printf engine, which appends what it formats one character at a
time, 20,108 / 17,673 (its formatter with what it calls; unnamed on 7.88,
`formatf` on 8.21); case-insensitive compares of header names
(`curl_strnequal`) 5,839 / 3,839; `curl_getenv` for the proxy variables
1,751; and malloc and free. Beast's instructions are its parser and
serializer. In system calls (strace -c) a kept-alive POST costs Tarvo 8.2:
libcurl's `poll` about 3 times, a send, a receive, and 3 for the SIGPIPE
guard around the transfer, where Beast and Poco make 2; on loopback the
kernel's part is most of a POST's CPU, which is why the CPU ratios are far
below the instruction ratio (4.5 × Beast's). Before this issue Poco cost
Tarvo 1.51 to 1.76 times and Beast 1.82 to 2.39 times on this loop; the
ratios of this run are above. What this issue changed in Tarvo's driving
shows against raw libcurl driven the ordinary way: 0.86 / 0.94 × its
instructions. The rest of the gap is libcurl's, and no option of libcurl's
removes it."""

PEERS_NEW_CONNECTION = """\
Where a new Request's first HTTPS POST spends more than Beast with one
shared `ssl::context` (both open a new connection with a full handshake).
Instructions per POST (callgrind; libcurl 7.88.1 with the whole bundle /
8.21.0 with the run's CA alone, since under callgrind the whole bundle's
first parse runs into the 3 s limit there): Tarvo 7,182,900 / 7,306,485,
Beast 5,835,944 to 5,837,636 (1.23 / 1.25 ×). The handshake costs both the
same (`SSL_connect` 5,655,922 / 5,683,370 against 5,676,399, of it
`X509_verify_cert` about 963,000 against 972,000). The difference:

| where | 7.88.1 | 8.21.0 |
|---|---:|---:|
| libcurl's new `SSL_CTX` for the connection (`SSL_CTX_new`) | 1,175,486 | 1,172,886 |
| libcurl loading its own store (8.21: Tarvo's placeholder blob) | - | 73,558 |
| the Request's end (`curl_easy_cleanup`: the connection, the handle's multi handle) | 87,507 | 128,588 |
| a new Request (`curl_easy_init` and the options that stay on the handle) | 34,143 | 8,837 |
| libcurl's session cache taking the server's tickets | - | 35,582 |
| Tarvo's store for the connection (CA file read whole and compared, view) | 35,624 | 5,404 (one CA) |

OpenSSL 3 fetches every cipher, digest and group from its providers for
each new context. In CPU (tarvo-bench pair, 5 POSTs x 40 rounds, three runs,
median round; A/A 0.998 to 1.003): Tarvo / Beast 1.27 to 1.34 on 7.88 and
1.41 to 1.46 on 8.21; Beast made to create a context per connection as
libcurl does, against Beast sharing one (the row beast-new-context /
beast-new above): 1.19 to 1.23 on both; Tarvo against that Beast 1.08 to
1.11 on 7.88 and 1.17 to 1.19 on 8.21. What stays there is libcurl's
connection work, most of it in system calls (strace -c per POST: about 85 on
7.88 and 72 on 8.21 against Beast's 25: reads of the socket that find
nothing yet, `poll`, `fcntl`, `getsockname`, a second socket on 8.21, the
wake-up socket pair or eventfd of each handle's multi handle); the CA file
read whole for every connection, which keeps each connection's anchors the
file's bytes of that moment, is 1 to 2 % (a 595-byte bundle in its place:
1.08 to 1.10 against 1.10 to 1.11). libcurl makes a context for every
connection and hands only that one to `CURLOPT_SSL_CTX_FUNCTION`, so none
can be shared from Tarvo's side: within 1.10 × Beast is out of Tarvo's
reach without a change in libcurl."""


def peers(rows, pairs):
    """Tarvo against the peers side by side in one process, with the A/A
    control row of the pair section for the noise of a pair."""
    control = [r for r in pairs
               if r["pair"] == "curl-same/curl-same" and r["body"] == "64"]
    pair_table(rows + control,
               "Tarvo against the peers side by side in one process (64 B "
               "bodies, tarvo-bench pair as above; the A/A control is raw "
               "libcurl against itself):")
    print()
    kept = {(r["scheme"], r["pair"].split("/")[1]): r["median_round_ratio"]
            for r in rows if r["pair"].split("/")[0] == "tarvo"}
    shown = [f"{SHORT[peer]} {kept[('http', peer)]} / {kept[('https', peer)]}"
             for peer in ("poco", "beast", "httplib")
             if ("http", peer) in kept and ("https", peer) in kept]
    if shown:
        print("Kept-alive, Tarvo / peer in CPU (median round, HTTP / HTTPS), "
              f"this run: {', '.join(shown)}.")
        print()
    print(PEERS_KEPT_ALIVE)
    print()
    print(PEERS_NEW_CONNECTION)
    print()
    for r in rows:
        if r["pair"] != "tarvo-new/beast-new":
            continue
        ratio = float(r["median_round_ratio"])
        print(f"- {'PASS' if ratio <= NEW_CONNECTION_LIMIT else 'FAIL'}: new "
              f"Request + first HTTPS POST at most {NEW_CONNECTION_LIMIT} × "
              f"Boost.Beast's new connection with one shared context, side "
              f"by side: {ratio:.3f} × (median round)")


def growth(rows, chart_dir):
    print("How the CPU per POST grows with the body (Tarvo and raw libcurl "
          "with its options side by side in one process):")
    print()
    print("| body | scheme | Tarvo µs per POST | raw libcurl µs per POST | Tarvo / libcurl | median round |")
    print("|---:|---|---:|---:|---:|---:|")
    curves = collections.defaultdict(list)
    for r in sorted(rows, key=lambda r: (r["scheme"], int(r["body"]))):
        body = int(r["body"])
        a, b = float(r["a_cpu_us_per_post"]), float(r["b_cpu_us_per_post"])
        curves[r["scheme"]].append((body, a, b, float(r["cpu_ratio"])))
        print(f"| {size_label(body)} | {r['scheme']} | {a:.1f} | {b:.1f} | "
              f"{r['cpu_ratio']} | {r['median_round_ratio']} |")
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(7, 6), sharex=True, gridspec_kw={"height_ratios": [3, 1]})
    for scheme, style in (("http", "-"), ("https", "--")):
        points = curves.get(scheme, [])
        if not points:
            continue
        sizes = [p[0] for p in points]
        top.plot(sizes, [p[1] for p in points], style, marker="o",
                 color="tab:blue", label=f"Tarvo, {scheme}")
        top.plot(sizes, [p[2] for p in points], style, marker="s",
                 color="tab:gray", label=f"raw libcurl, {scheme}")
        bottom.plot(sizes, [p[3] for p in points], style, marker="o",
                    color="tab:blue", label=scheme)
    top.set_xscale("log", base=2)
    top.set_yscale("log")
    sizes = sorted({p[0] for points in curves.values() for p in points})
    bottom.set_xticks(sizes, [size_label(b).replace(" ", "\u00a0")
                              for b in sizes], rotation=45)
    bottom.minorticks_off()
    top.set_ylabel("CPU µs per POST")
    top.set_title("CPU per POST by body size (kept-alive connection)")
    top.legend()
    top.grid(True, which="major", alpha=0.3)
    bottom.axhline(1.0, color="black", linewidth=0.8)
    bottom.set_ylabel("Tarvo / libcurl")
    bottom.set_xlabel("body bytes")
    bottom.legend()
    bottom.grid(True, alpha=0.3)
    save(fig, chart_dir, "body-size.svg")


def threads(rows, chart_dir):
    rate, cpu, ratio = {}, {}, {}
    for r in rows:
        key = (r["scheme"], int(r["threads"]))
        rate[key + ("tarvo",)] = float(r["a_posts_per_s"])
        rate[key + ("curl-same",)] = float(r["b_posts_per_s"])
        cpu[key + ("tarvo",)] = float(r["a_cpu_us_per_post"])
        cpu[key + ("curl-same",)] = float(r["b_cpu_us_per_post"])
        ratio[key] = (r["median_round_ratio"], r["rounds"])
    print("POSTs per second by threads, each thread with its own client, "
          "64 B bodies, the same number of POSTs in all; Tarvo and raw "
          "libcurl alternate in one process, ABAB rounds (medians of the "
          "rounds):")
    print()
    print("| scheme | threads | Tarvo POSTs/s | raw libcurl POSTs/s | Tarvo / libcurl (median round) | rounds | Tarvo CPU µs per POST | libcurl CPU µs per POST |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    counts = sorted({t for _, t in ratio})
    for scheme in ("http", "https"):
        for t in counts:
            if (scheme, t) not in ratio:
                continue
            print(f"| {scheme} | {t} | {rate[(scheme, t, 'tarvo')]:.0f} | "
                  f"{rate[(scheme, t, 'curl-same')]:.0f} | "
                  f"{ratio[(scheme, t)][0]} | {ratio[(scheme, t)][1]} | "
                  f"{cpu[(scheme, t, 'tarvo')]:.1f} | "
                  f"{cpu[(scheme, t, 'curl-same')]:.1f} |")
    fig, ax = plt.subplots(figsize=(7, 4))
    for scheme, style in (("http", "-"), ("https", "--")):
        for client, marker, color in (("tarvo", "o", "tab:blue"),
                                      ("curl-same", "s", "tab:gray")):
            ys = [rate.get((scheme, t, client)) for t in counts]
            if None in ys:
                continue
            ax.plot(counts, ys, style, marker=marker, color=color,
                    label=f"{SHORT[client]}, {scheme}")
    ax.set_xscale("log", base=2)
    ax.set_xticks(counts, [str(t) for t in counts])
    ax.set_xlabel("threads, each with its own client")
    ax.set_ylabel("POSTs per second (all threads)")
    ax.set_ylim(bottom=0)
    ax.set_title("Throughput by threads (64 B bodies, kept-alive)")
    ax.legend()
    ax.grid(True, alpha=0.3)
    save(fig, chart_dir, "threads.svg")


def resident(rows, chart_dir):
    table = {(r["scheme"], r["resident"], int(r["clients"])): r for r in rows}
    counts = sorted({c for _, _, c in table})
    low, high = counts[0], counts[-1]
    print("Resident memory per client that holds an open connection (one "
          "process per client kind, growth over the process's before the "
          "first client, divided by the clients; the 1-client figure includes "
          "what is set up once per process):")
    print()
    print(f"| scheme | client | KiB per client, {low} | KiB per client, {high} | "
          f"KiB per further client ({low + 1} to {high}) |")
    print("|---|---|---:|---:|---:|")
    chart = collections.defaultdict(dict)
    for scheme in ("http", "https"):
        for client in RESIDENT_ORDER:
            a = table.get((scheme, client, low))
            b = table.get((scheme, client, high))
            if a is None or b is None:
                continue
            further = ((int(b["resident_kib"]) - int(a["resident_kib"])) /
                       (high - low)) if high > low else float("nan")
            chart[scheme][client] = float(b["kib_per_client"])
            print(f"| {scheme} | {SHORT[client]} | {a['kib_per_client']} | "
                  f"{b['kib_per_client']} | {further:.1f} |")
    fig, ax = plt.subplots(figsize=(8.5, 3.6))
    clients = [c for c in RESIDENT_ORDER if c in chart.get("https", {})]
    width = 0.38
    for i, (scheme, color) in enumerate((("http", "tab:gray"),
                                         ("https", "tab:blue"))):
        xs = [j + (i - 0.5) * width for j in range(len(clients))]
        values = [chart.get(scheme, {}).get(c, 0) for c in clients]
        bars = ax.bar(xs, values, width, color=color, label=scheme)
        ax.bar_label(bars, labels=[f"{v:.0f}" for v in values], fontsize=8)
    ax.axhline(100, color="tab:red", linestyle=":",
               label="target for Tarvo over HTTPS")
    ax.set_xticks(range(len(clients)), [SHORT[c] for c in clients])
    ax.set_ylabel(f"resident KiB per client ({high} clients)")
    ax.set_ylim(0, max([100] + [v for per in chart.values()
                                for v in per.values()]) * 1.15)
    ax.set_title("Memory of a client that holds an open connection")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=8)
    save(fig, chart_dir, "resident.svg")
    return table, high


def peak(rows, probes, chart_dir):
    print("One POST whose answer is 64 MiB, peak resident memory (growth = "
          "peak during the POST − peak before it):")
    print()
    print("| client | peak KiB | peak before the POST KiB | growth / answer |")
    print("|---|---:|---:|---:|")
    ratios = {}
    for r in rows:
        growth = (int(r["peak_rss_kib"]) - int(r["peak_rss_before_kib"])) * 1024
        ratios[r["client"]] = growth / int(r["answer_bytes"])
        print(f"| {SHORT[r['client']]} | {r['peak_rss_kib']} | "
              f"{r['peak_rss_before_kib']} | {ratios[r['client']]:.2f} |")
    print()
    for p in probes:
        print(f"No body copy (`body-copy-probe`, one POST of a 64 MiB body): "
              f"{p['allocations']} allocations of {p['bytes_allocated']} bytes "
              f"in all, {p['allocations_of_half_the_body_or_more']} of half "
              f"the body or more.")
    fig, ax = plt.subplots(figsize=(7, 2.6))
    clients = list(ratios)
    bars = ax.barh([SHORT[c] for c in clients], [ratios[c] for c in clients],
                   color=["tab:blue" if c == "tarvo" else "tab:gray"
                          for c in clients])
    ax.bar_label(bars, labels=[f"{ratios[c]:.2f} ×" for c in clients],
                 padding=3)
    ax.axvline(1.2, color="tab:red", linestyle=":", label="target 1.2 ×")
    ax.invert_yaxis()
    ax.set_xlim(0, max(max(ratios.values()), 1.2) * 1.3)
    ax.set_xlabel("peak resident growth / answer size (64 MiB answer)")
    ax.legend(loc="lower right")
    save(fig, chart_dir, "peak.svg")
    return ratios


# The shared trust store needs libcurl to name its CA bundle and directory
# (7.84 on) and to run on OpenSSL; elsewhere libcurl loads its own and the
# targets below are not Tarvo's to meet.
STORE_FROM = (7, 84)


def version_key(text):
    return tuple(int(part) for part in text.split("."))


def store_on(version, tls):
    return tls == "openssl" and version_key(version)[:2] >= STORE_FROM


def by_libcurl(fresh, resident_rows):
    """The new-client and resident-memory rows on every libcurl measured;
    returns the rows for the targets."""
    held = {(r["libcurl"], r["tls"], r["resident"], int(r["clients"])): r
            for r in resident_rows}
    high = max((c for *_, c in held), default=0)
    print("On each libcurl (bench/run --libcurls; a new Request and its first "
          "HTTPS POST against a new easy handle side by side in one process, "
          f"and resident memory per client holding an open HTTPS connection, "
          f"{high} clients, one process per client kind):")
    print()
    print("| libcurl | TLS | trust store | new Request + first POST µs | "
          "new easy handle µs | Tarvo / libcurl | Tarvo KiB per connected "
          "Request | raw libcurl KiB per connected handle |")
    print("|---|---|---|---:|---:|---:|---:|---:|")
    rows = []
    for r in sorted(fresh, key=lambda r: (version_key(r["libcurl"]), r["tls"])):
        version, tls = r["libcurl"], r["tls"]
        tarvo = held.get((version, tls, "tarvo", high))
        raw = held.get((version, tls, "curl-same", high))
        kib = float(tarvo["kib_per_client"]) if tarvo else float("nan")
        raw_kib = float(raw["kib_per_client"]) if raw else float("nan")
        on = store_on(version, tls)
        rows.append((version, tls, on, float(r["cpu_ratio"]), kib))
        store = "shared" if on else "libcurl's own"
        print(f"| {version} | {tls} | {store} | "
              f"{float(r['a_cpu_us_per_post']):.0f} | "
              f"{float(r['b_cpu_us_per_post']):.0f} | {r['cpu_ratio']} | "
              f"{kib:.1f} | {raw_kib:.1f} |")
    return rows, high


def save(fig, chart_dir, name):
    fig.tight_layout()
    fig.savefig(os.path.join(chart_dir, name), format="svg",
                metadata={"Date": None})
    plt.close(fig)


def targets(cpu, fresh_pairs, pairs, resident_table, high, peaks,
            libcurl_rows=(), libcurl_high=0):
    def line(ok, text):
        print(f"- {'PASS' if ok else 'FAIL'}: {text}")

    print("Targets (ratios from this run):")
    print()
    for r in fresh_pairs:
        ratio = float(r["cpu_ratio"])
        line(ratio <= 0.1, f"new Request + first HTTPS POST at most 0.1 × a new "
             f"easy handle's CPU, side by side: {ratio:.3f} ×")
    tarvo = cpu.get(("https", 64, "tarvo-new"))
    for peer in NEW_ORDER[1:]:
        other = cpu.get(("https", 64, peer))
        if tarvo is None or other is None:
            continue
        line(tarvo < other, f"new Request + first HTTPS POST below {LABELS[peer]}: "
             f"{tarvo:.0f} µs against {other:.0f} µs ({tarvo / other:.3f} ×)")
    held = resident_table.get(("https", "tarvo", high))
    if held is not None:
        kib = float(held["kib_per_client"])
        line(kib <= 100, f"a Request holding an open HTTPS connection at most "
             f"100 KiB resident ({high} Requests): {kib:.1f} KiB each")
    # The A/A control rows measure the noise, not Tarvo.
    pairs = [r for r in pairs if r["pair"].split("/")[0] == "tarvo"]
    for r in pairs:
        if r["pair"] == "tarvo/curl-same" and r["body"] == "64":
            ratio = float(r["median_round_ratio"])
            line(ratio < 1.0, f"kept-alive 64 B POSTs over {r['scheme']} below "
                 f"raw libcurl driven the ordinary way in CPU: {ratio:.3f} × "
                 f"(median round)")
    worst = max(pairs, key=lambda r: float(r["median_round_ratio"]), default=None)
    if worst is not None:
        ok = all(float(r["median_round_ratio"]) <= KEPT_ALIVE_LIMIT
                 for r in pairs)
        line(ok, f"kept-alive POSTs no worse than before against raw libcurl "
             f"(median round ratio at most {KEPT_ALIVE_LIMIT} in each of "
             f"{len(pairs)} cases): worst {worst['median_round_ratio']} "
             f"({worst['scheme']} {size_label(int(worst['body']))} against "
             f"{worst['pair'].split('/')[1]})")
    for version, tls, on, ratio, kib in libcurl_rows:
        if not on:
            print(f"- not applicable: libcurl {version} ({tls}) loads its own "
                  f"trust store for every handle: new Request {ratio:.3f} ×, "
                  f"{kib:.1f} KiB per connected Request")
            continue
        line(ratio <= 0.1, f"libcurl {version} ({tls}): new Request + first "
             f"HTTPS POST at most 0.1 × a new easy handle's CPU, side by "
             f"side: {ratio:.3f} ×")
        line(kib <= 100, f"libcurl {version} ({tls}): a Request holding an "
             f"open HTTPS connection at most 100 KiB resident "
             f"({libcurl_high} Requests): {kib:.1f} KiB each")
    if "tarvo" in peaks:
        line(peaks["tarvo"] <= 1.2, f"64 MiB answer peak resident at most 1.2 × "
             f"the answer: {peaks['tarvo']:.2f} × (raw libcurl appending to a "
             f"string: {peaks.get('curl-same', float('nan')):.2f} ×)")


def main():
    results, chart_dir = sys.argv[1], sys.argv[2]
    plt.rcParams["svg.hashsalt"] = "tarvo-bench"
    plt.rcParams["svg.fonttype"] = "none"
    sections = read(results)
    # The charts sit beside the report, which links them by name.
    link = "."
    cpu, rate = main_table(sections["main"])
    print()
    pair_table(sections["pair"],
               "Side by side in one process (tarvo-bench pair: ABAB blocks, "
               "CPU ratio in all, and the median and quartiles of the "
               "per-round ratios):")
    print()
    new_client_table(cpu, rate, sections["fresh-pair"], chart_dir)
    print()
    print(f"![CPU per POST with a new client for every POST]({link}/new-client.svg)")
    print()
    if sections.get("peer-pair"):
        peers(sections["peer-pair"], sections["pair"])
        print()
    growth(sections["growth"], chart_dir)
    print()
    print(f"![CPU per POST by body size]({link}/body-size.svg)")
    print()
    threads(sections["threads"], chart_dir)
    print()
    print(f"![POSTs per second by threads]({link}/threads.svg)")
    print()
    resident_table, high = resident(sections["resident"], chart_dir)
    print()
    print(f"![Resident memory per client]({link}/resident.svg)")
    print()
    peaks = peak(sections["peak"], sections["probe"], chart_dir)
    print()
    print(f"![Peak resident memory for a 64 MiB answer]({link}/peak.svg)")
    print()
    libcurl_rows, libcurl_high = [], 0
    if sections.get("libcurl-fresh"):
        libcurl_rows, libcurl_high = by_libcurl(sections["libcurl-fresh"],
                                                sections["libcurl-resident"])
        print()
    targets(cpu, sections["fresh-pair"], sections["pair"], resident_table,
            high, peaks, libcurl_rows, libcurl_high)


if __name__ == "__main__":
    main()
