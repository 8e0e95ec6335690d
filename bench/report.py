#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark's result lines (one measurement per line, key=value
pairs, tagged with section=...) into markdown tables, the targets' pass/fail
lines and SVG charts of the growth curves.

    report.py RESULTS_FILE CHART_DIR

Sections: main (one client per process, repeated), pair, growth and headers
(Tarvo and raw libcurl side by side in one process, each case with its A/A
control: raw libcurl against itself), instructions (callgrind's count per
POST), fresh-pair (a new client per POST, side by side), peer-pair (Tarvo
and the peers side by side), threads (with its A/A control too), resident,
peak, probe; libcurl-pair, libcurl-instructions,
libcurl-fresh and libcurl-resident (the same on each libcurl of the matrix,
from bench/run --libcurls).

Every ratio is printed with the noise of the same run beside it, and every
target as a line that says what was measured, PASS or FAIL: the figures are
timings on a shared machine, and nothing asserts them.
"""
import collections
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402 (after the backend is chosen)

# Every client the benchmark runs, in the tables' order: its name in the
# results, its label in the tables, its short name in the charts, and the
# tables it has rows in ("kept": kept-alive POSTs, one client per process;
# "new": a new client for every POST; "resident": memory per connected
# client). A client added to bench/run and tarvo-bench gets its rows here.
CLIENTS = [
    ("tarvo", "Tarvo `Request::post`", "Tarvo", {"kept", "resident"}),
    ("curl-same", "raw libcurl, Tarvo's options (baseline)", "raw libcurl",
     {"kept", "resident"}),
    ("curl-defaults",
     "raw libcurl, Tarvo's options but libcurl's default signals",
     "raw libcurl, default signals", {"kept"}),
    ("curl-new-handle", "libcurl, new easy handle per POST", "libcurl",
     {"kept", "new"}),
    ("httplib", "cpp-httplib, keep-alive, TCP_NODELAY", "cpp-httplib",
     {"kept", "resident"}),
    ("httplib-nagle", "cpp-httplib, keep-alive, its defaults (Nagle on)",
     "cpp-httplib, Nagle on", {"kept"}),
    ("poco", "Poco HTTP(S)ClientSession, keep-alive", "Poco",
     {"kept", "resident"}),
    ("beast", "Boost.Beast, keep-alive, TCP_NODELAY", "Boost.Beast",
     {"kept"}),
    ("python-requests", "Python requests Session", "Python requests",
     {"kept", "resident"}),
    ("tarvo-new", "Tarvo, new `Request` per POST", "Tarvo", {"new"}),
    ("httplib-new", "cpp-httplib, new `SSLClient` per POST", "cpp-httplib",
     {"new"}),
    ("poco-new", "Poco, new `Context` and `HTTPSClientSession` per POST",
     "Poco", {"new"}),
    ("beast-new", "Boost.Beast, new connection per POST, one shared "
     "`ssl::context`", "Boost.Beast", {"new"}),
    ("beast-new-context", "Boost.Beast, new connection and new "
     "`ssl::context` per POST", "Boost.Beast, new context", set()),
    ("python-requests-new", "Python requests, new `Session` per POST",
     "Python requests", {"new"}),
]
LABELS = {name: label for name, label, _, _ in CLIENTS}
SHORT = {name: short for name, _, short, _ in CLIENTS}
ORDER = [name for name, _, _, kinds in CLIENTS if "kept" in kinds]
NEW_ORDER = ["tarvo-new"] + [name for name, _, _, kinds in CLIENTS
                             if "new" in kinds and name != "tarvo-new"]
RESIDENT_ORDER = [name for name, _, _, kinds in CLIENTS
                  if "resident" in kinds]

# The targets, each a ratio that a line below reports as measured, PASS or
# FAIL, with the noise of the same run beside it.
# Kept-alive 64 B POSTs against raw libcurl driven the ordinary way (the URL,
# a fresh header list and every option set for every POST): instructions per
# POST (callgrind), and CPU side by side (median round).
INSTRUCTIONS_LIMIT = 0.90
CPU_BELOW = 1.00
# Header maps of these sizes, Tarvo over raw libcurl in CPU (median round).
HEADER_FIELDS_LIMIT = 1.05
# A new Request and its first HTTPS POST against a new easy handle.
NEW_REQUEST_LIMIT = 0.1
# A new Request against each peer's new client: below it (1.0), or the limit
# named here.
NEW_CLIENT_LIMITS = {"beast-new": 1.10}
# A Request holding an open HTTPS connection, KiB resident.
RESIDENT_LIMIT_KIB = 100
# The peak resident growth of a 64 MiB answer over the answer.
PEAK_LIMIT = 1.2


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
    spreads = {k: (max(v) - min(v)) / cpu[k] if cpu[k] else 0
               for k, v in samples.items()}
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
    return cpu, rate, spreads


def is_control(row):
    """An A/A control row: a client side by side with itself."""
    first, second = row["pair"].split("/")
    return first == second


def controls(rows, key):
    """The A/A control rows by key, and the other rows in their order."""
    aa = {key(r): r for r in rows if is_control(r)}
    return aa, [r for r in rows if not is_control(r)]


def noise(control):
    """An A/A control row as the noise beside a ratio: its median round
    ratio and the quartiles of its rounds (what a ratio of 1.00 measures)."""
    if control is None:
        return "-"
    text = control["median_round_ratio"]
    if "q1" in control:
        text += f" ({control['q1']}–{control['q3']})"
    return text


PAIR_INTRO = ("Side by side in one process (tarvo-bench pair: ABAB blocks, "
              "the CPU ratio in all, and the median and quartiles of the "
              "per-round ratios), each case beside its A/A control (raw "
              "libcurl against itself, the same blocks: its median round and "
              "quartiles are the noise of the case):")


def pair_table(rows, intro=PAIR_INTRO):
    aa, rows = controls(rows, lambda r: (r["scheme"], r["body"]))
    print(intro)
    print()
    print("| case | A / B | CPU ratio | median round | quartiles | A/A median round (quartiles) | A µs per POST | B µs per POST |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['scheme']} {size_label(int(r['body']))} | "
              f"{r['pair'].replace('/', ' / ')} | {r['cpu_ratio']} | "
              f"{r['median_round_ratio']} | {r['q1']}–{r['q3']} | "
              f"{noise(aa.get((r['scheme'], r['body'])))} | "
              f"{float(r['a_cpu_us_per_post']):.1f} | "
              f"{float(r['b_cpu_us_per_post']):.1f} |")
    return aa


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
        ax.axvline(base * NEW_REQUEST_LIMIT / 1000, color="tab:red",
                   linestyle=":",
                   label=f"target for Tarvo: {NEW_REQUEST_LIMIT} × libcurl")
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
counts them; Debian's libcurl 7.88.1 / 8.21.0; Tarvo's and raw libcurl's
own counts are in the instructions table above): Poco 48,200; Beast 13,403.
Within libcurl, per POST: its printf engine, which appends what it formats one character at a
time, 20,108 / 17,673 (its formatter with what it calls; unnamed on 7.88,
`formatf` on 8.21); case-insensitive compares of header names
(`curl_strnequal`) 5,839 / 3,839; `curl_getenv` for the proxy variables
1,751 (which Tarvo spares it where the environment names no proxy); and
malloc and free. Beast's instructions are its parser and
serializer. In system calls (strace -c) a kept-alive POST costs Tarvo 8.2:
libcurl's `poll` about 3 times, a send, a receive, and 3 for the SIGPIPE
guard around the transfer, where Beast and Poco make 2; on loopback the
kernel's part is most of a POST's CPU, which is why the CPU ratios are far
below the instruction ratio. Before the post path was reworked (1.1.0) Poco
cost Tarvo 1.51 to 1.76 times and Beast 1.82 to 2.39 times on this loop;
the ratios of this run are above. What the rework saves shows against raw
libcurl driven the ordinary way (the instructions table). The rest of the
gap is libcurl's, and no option of libcurl's removes it."""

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
    aa, rows = controls(rows, lambda r: (r["scheme"], int(r["body"])))
    print("How the CPU per POST grows with the body (Tarvo and raw libcurl "
          "with its options side by side in one process, each size beside "
          "its A/A control):")
    print()
    print("| body | scheme | Tarvo µs per POST | raw libcurl µs per POST | Tarvo / libcurl | median round | A/A median round (quartiles) |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    curves = collections.defaultdict(list)
    for r in sorted(rows, key=lambda r: (r["scheme"], int(r["body"]))):
        body = int(r["body"])
        a, b = float(r["a_cpu_us_per_post"]), float(r["b_cpu_us_per_post"])
        control = aa.get((r["scheme"], body))
        curves[r["scheme"]].append(
            (body, a, b, float(r["median_round_ratio"]),
             float(control["median_round_ratio"]) if control else None))
        print(f"| {size_label(body)} | {r['scheme']} | {a:.1f} | {b:.1f} | "
              f"{r['cpu_ratio']} | {r['median_round_ratio']} | "
              f"{noise(control)} |")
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
                    color="tab:blue", label=f"Tarvo / libcurl, {scheme}")
        controlled = [p for p in points if p[4] is not None]
        if controlled:
            bottom.plot([p[0] for p in controlled], [p[4] for p in controlled],
                        style, marker=".", color="tab:gray",
                        label=f"A/A, {scheme}")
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
    bottom.set_ylabel("median round")
    bottom.set_xlabel("body bytes")
    bottom.legend(fontsize=7, ncol=2)
    bottom.grid(True, alpha=0.3)
    save(fig, chart_dir, "body-size.svg")


def threads(rows, chart_dir):
    aa, rows = controls(rows, lambda r: (r["scheme"], int(r["threads"])))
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
          "rounds), beside the A/A control (raw libcurl's threads against "
          "its own, the same rounds):")
    print()
    print("| scheme | threads | Tarvo POSTs/s | raw libcurl POSTs/s | Tarvo / libcurl (median round) | A/A (median round) | rounds | Tarvo CPU µs per POST | libcurl CPU µs per POST |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    counts = sorted({t for _, t in ratio})
    for scheme in ("http", "https"):
        for t in counts:
            if (scheme, t) not in ratio:
                continue
            print(f"| {scheme} | {t} | {rate[(scheme, t, 'tarvo')]:.0f} | "
                  f"{rate[(scheme, t, 'curl-same')]:.0f} | "
                  f"{ratio[(scheme, t)][0]} | {noise(aa.get((scheme, t)))} | "
                  f"{ratio[(scheme, t)][1]} | "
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


def header_maps(rows):
    aa, rows = controls(rows, lambda r: int(r["fields"]))
    print("Header maps: 64 B POSTs over HTTP with this many header fields of "
          "their own (`X-Field-N: value N`), Tarvo's map against raw libcurl "
          "appending its list line by line for every POST, side by side in "
          "one process, beside the A/A control (against header-server.py, "
          "which takes any number of header lines):")
    print()
    print("| header fields | Tarvo µs per POST | raw libcurl µs per POST | Tarvo / libcurl (median round) | quartiles | A/A median round (quartiles) |")
    print("|---:|---:|---:|---:|---:|---:|")
    for r in sorted(rows, key=lambda r: int(r["fields"])):
        print(f"| {r['fields']} | {float(r['a_cpu_us_per_post']):.1f} | "
              f"{float(r['b_cpu_us_per_post']):.1f} | "
              f"{r['median_round_ratio']} | {r['q1']}–{r['q3']} | "
              f"{noise(aa.get(int(r['fields'])))} |")
    return aa, rows


def instructions(rows):
    """Instructions per kept-alive 64 B POST by client and run; returns
    Tarvo's ratio to raw libcurl and the A/A of raw libcurl's two runs."""
    print("Instructions per kept-alive 64 B POST over HTTP (callgrind: two "
          "runs of one client, 200 and 1,200 POSTs, the difference divided "
          "by 1,000, so the start-up drops out; raw libcurl counted twice as "
          "its A/A). The answer sinks are libcurl's callbacks and run inside "
          "`curl_easy_perform`, so they are counted inside it:")
    print()
    print("| client | run | in all | outside `curl_easy_perform` | inside it | of which the client's answer sinks |")
    print("|---|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {LABELS.get(r['client'], r['client'])} | {r['run']} | "
              f"{int(r['instructions_per_post']):,} | "
              f"{int(r['outside_perform']):,} | {int(r['inside_perform']):,} | "
              f"{int(r['sinks']):,} |")
    return instruction_ratios(rows)


def instruction_ratios(rows):
    count = {(r["client"], r["run"]): int(r["instructions_per_post"])
             for r in rows}
    raw = count.get(("curl-same", "1"))
    tarvo = count.get(("tarvo", "1"))
    again = count.get(("curl-same", "2"))
    ratio = tarvo / raw if tarvo and raw else None
    control = again / raw if again and raw else None
    return ratio, control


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
    ax.axhline(RESIDENT_LIMIT_KIB, color="tab:red", linestyle=":",
               label="target for Tarvo over HTTPS")
    ax.set_xticks(range(len(clients)), [SHORT[c] for c in clients])
    ax.set_ylabel(f"resident KiB per client ({high} clients)")
    ax.set_ylim(0, max([RESIDENT_LIMIT_KIB] + [v for per in chart.values()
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
    ax.axvline(PEAK_LIMIT, color="tab:red", linestyle=":",
               label=f"target {PEAK_LIMIT} ×")
    ax.invert_yaxis()
    ax.set_xlim(0, max(max(ratios.values()), PEAK_LIMIT) * 1.3)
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


def thousands(number):
    return "-" if number is None else f"{number:,}"


def by_libcurl(sections):
    """The rows on every libcurl measured (bench/run --libcurls); returns
    one dict per libcurl for the targets."""
    def key(r):
        return (r["libcurl"], r["tls"])
    pair_aa, pairs = controls(sections["libcurl-pair"], key)
    pairs = {key(r): r for r in pairs}
    counts = collections.defaultdict(list)
    for r in sections["libcurl-instructions"]:
        counts[key(r)].append(r)
    held = collections.defaultdict(dict)
    for r in sections["libcurl-resident"]:
        held[key(r) + (r["resident"],)][int(r["clients"])] = r
    fresh = sorted(sections["libcurl-fresh"],
                   key=lambda r: (version_key(r["libcurl"]), r["tls"]))
    print("On each libcurl (bench/run --libcurls, tarvo-bench built against "
          "each): kept-alive 64 B POSTs over HTTP, Tarvo beside raw libcurl "
          "driven the ordinary way in one process with the A/A control, and "
          "the instructions per POST (callgrind, as above):")
    print()
    print("| libcurl | TLS | Tarvo / libcurl CPU (median round, quartiles) | A/A median round (quartiles) | Tarvo instructions per POST | raw libcurl instructions per POST | Tarvo / libcurl instructions |")
    print("|---|---|---:|---:|---:|---:|---:|")
    rows = []
    for r in fresh:
        k = key(r)
        pair, control = pairs.get(k), pair_aa.get(k)
        ratio, _ = instruction_ratios(counts.get(k, []))
        count = {c["client"]: int(c["instructions_per_post"])
                 for c in counts.get(k, [])}
        rows.append({"version": k[0], "tls": k[1], "pair": pair,
                     "control": control, "instructions": ratio,
                     "fresh": r, "store": store_on(*k)})
        cpu = (f"{pair['median_round_ratio']} ({pair['q1']}–{pair['q3']})"
               if pair else "-")
        print(f"| {k[0]} | {k[1]} | {cpu} | {noise(control)} | "
              f"{thousands(count.get('tarvo'))} | "
              f"{thousands(count.get('curl-same'))} | "
              f"{f'{ratio:.3f}' if ratio else '-'} |")
    print()
    print("A new Request and its first HTTPS POST against a new easy handle "
          "side by side in one process (12 rounds of ABAB blocks), and the "
          "resident memory per client holding an open HTTPS connection (one "
          "process per client kind). Where a new connection costs more than "
          "0.2 s of CPU (libcurl on wolfSSL parses the whole CA bundle for "
          "every one), the row has blocks of one POST and 30 connected "
          "clients in place of 5 and 300, as its columns say; the KiB per "
          "further client compare across counts:")
    print()
    print("| libcurl | TLS | HTTPS to | trust store | new Request + first POST µs | new easy handle µs | Tarvo / libcurl (median round, quartiles) | POSTs per block | clients | Tarvo KiB per connected Request | per further Request | raw libcurl KiB per connected handle | per further handle |")
    print("|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        r = row["fresh"]
        k = (row["version"], row["tls"])
        cells = []
        for client in ("tarvo", "curl-same"):
            by_count = held.get(k + (client,), {})
            if not by_count:
                cells.append(("-", "-", None))
                continue
            low, high = min(by_count), max(by_count)
            top = by_count[high]
            further = ((int(top["resident_kib"]) -
                        int(by_count[low]["resident_kib"])) / (high - low)
                       if high > low else float("nan"))
            cells.append((top["kib_per_client"], f"{further:.1f}", high))
        row["kib"] = (float(cells[0][0]) if cells[0][2] else float("nan"),
                      cells[0][2])
        store = "shared" if row["store"] else "libcurl's own"
        print(f"| {k[0]} | {k[1]} | {r.get('host', '-')} | {store} | "
              f"{float(r['a_cpu_us_per_post']):.0f} | "
              f"{float(r['b_cpu_us_per_post']):.0f} | "
              f"{r['median_round_ratio']} ({r['q1']}–{r['q3']}) | "
              f"{r['posts_per_block']} | {cells[0][2] or '-'} | "
              f"{cells[0][0]} | {cells[0][1]} | {cells[1][0]} | "
              f"{cells[1][1]} |")
    return rows


def save(fig, chart_dir, name):
    fig.tight_layout()
    fig.savefig(os.path.join(chart_dir, name), format="svg",
                metadata={"Date": None})
    plt.close(fig)


def targets(report):
    """The targets' lines: what was measured, PASS or FAIL, and the noise
    of the same run beside it."""
    def line(ok, text):
        print(f"- {'PASS' if ok else 'FAIL'}: {text}")

    print("Targets (ratios from this run, each with its noise: an A/A "
          "control's median round and quartiles, a pair's own quartiles, or "
          "the spread of separate processes):")
    print()
    ratio, control = report["instructions"]
    if ratio is not None:
        line(ratio <= INSTRUCTIONS_LIMIT,
             f"kept-alive 64 B POSTs at most {INSTRUCTIONS_LIMIT:.2f} × raw "
             f"libcurl driven the ordinary way in instructions per POST "
             f"(callgrind, over HTTP): {ratio:.3f} × (A/A "
             f"{control:.3f})" if control else f"{ratio:.3f} ×")
    aa = report["pair_aa"]
    for r in report["pairs"]:
        if r["pair"] == "tarvo/curl-same" and r["body"] == "64":
            measured = float(r["median_round_ratio"])
            line(measured < CPU_BELOW,
                 f"kept-alive 64 B POSTs over {r['scheme']} below "
                 f"{CPU_BELOW:.2f} × raw libcurl driven the ordinary way in "
                 f"CPU, side by side: {measured:.3f} × (median round, "
                 f"quartiles {r['q1']}–{r['q3']}; A/A "
                 f"{noise(aa.get((r['scheme'], r['body'])))})")
    header_aa, header_rows = report["headers"]
    for r in sorted(header_rows, key=lambda r: int(r["fields"])):
        measured = float(r["median_round_ratio"])
        line(measured <= HEADER_FIELDS_LIMIT,
             f"a map of {r['fields']} header fields at most "
             f"{HEADER_FIELDS_LIMIT:.2f} × raw libcurl in CPU, side by side: "
             f"{measured:.3f} × (median round; A/A "
             f"{noise(header_aa.get(int(r['fields'])))})")
    for r in report["fresh_pairs"]:
        measured = float(r["median_round_ratio"])
        line(measured <= NEW_REQUEST_LIMIT,
             f"new Request + first HTTPS POST at most {NEW_REQUEST_LIMIT} × "
             f"a new easy handle's CPU, side by side: {measured:.3f} × "
             f"(median round, quartiles {r['q1']}–{r['q3']})")
    cpu, spread = report["cpu"], report["spread"]
    key = ("https", 64, "tarvo-new")
    for peer in NEW_ORDER[1:]:
        other = ("https", 64, peer)
        if key not in cpu or other not in cpu:
            continue
        limit = NEW_CLIENT_LIMITS.get(peer, 1.0)
        measured = cpu[key] / cpu[other]
        line(measured < limit,
             f"new Request + first HTTPS POST below "
             f"{f'{limit} × ' if limit != 1.0 else ''}{LABELS[peer]}: "
             f"{cpu[key]:.0f} µs against {cpu[other]:.0f} µs "
             f"({measured:.3f} ×; separate processes, spread "
             f"{spread[key]:.0%} and {spread[other]:.0%})")
    held = report["resident"].get(("https", "tarvo", report["high"]))
    if held is not None:
        kib = float(held["kib_per_client"])
        line(kib <= RESIDENT_LIMIT_KIB,
             f"a Request holding an open HTTPS connection at most "
             f"{RESIDENT_LIMIT_KIB} KiB resident ({report['high']} Requests): "
             f"{kib:.1f} KiB each")
    for row in report["libcurls"]:
        name = f"libcurl {row['version']} ({row['tls']})"
        fresh = row["fresh"]
        if row["tls"] == "openssl":
            if row["instructions"] is not None:
                line(row["instructions"] <= INSTRUCTIONS_LIMIT,
                     f"{name}: kept-alive 64 B POSTs at most "
                     f"{INSTRUCTIONS_LIMIT:.2f} × raw libcurl in instructions "
                     f"per POST: {row['instructions']:.3f} ×")
            if row["pair"] is not None:
                measured = float(row["pair"]["median_round_ratio"])
                line(measured < CPU_BELOW,
                     f"{name}: kept-alive 64 B POSTs below {CPU_BELOW:.2f} × "
                     f"raw libcurl in CPU: {measured:.3f} × (median round; "
                     f"A/A {noise(row['control'])})")
        if not row["store"]:
            print(f"- not applicable: {name} loads its own trust store for "
                  f"every handle: new Request {fresh['median_round_ratio']} "
                  f"× (median round, quartiles {fresh['q1']}–{fresh['q3']}), "
                  f"{row['kib'][0]:.1f} KiB per connected Request")
            continue
        measured = float(fresh["median_round_ratio"])
        line(measured <= NEW_REQUEST_LIMIT,
             f"{name}: new Request + first HTTPS POST at most "
             f"{NEW_REQUEST_LIMIT} × a new easy handle's CPU, side by side: "
             f"{measured:.3f} × (median round, quartiles "
             f"{fresh['q1']}–{fresh['q3']})")
        line(row["kib"][0] <= RESIDENT_LIMIT_KIB,
             f"{name}: a Request holding an open HTTPS connection at most "
             f"{RESIDENT_LIMIT_KIB} KiB resident ({row['kib'][1]} Requests): "
             f"{row['kib'][0]:.1f} KiB each")
    peaks = report["peaks"]
    if "tarvo" in peaks:
        line(peaks["tarvo"] <= PEAK_LIMIT,
             f"64 MiB answer peak resident at most {PEAK_LIMIT} × the "
             f"answer: {peaks['tarvo']:.2f} × (raw libcurl appending to a "
             f"string: {peaks.get('curl-same', float('nan')):.2f} ×)")


def main():
    results, chart_dir = sys.argv[1], sys.argv[2]
    plt.rcParams["svg.hashsalt"] = "tarvo-bench"
    plt.rcParams["svg.fonttype"] = "none"
    sections = read(results)
    # The charts sit beside the report, which links them by name.
    link = "."
    report = {}
    report["cpu"], rate, report["spread"] = main_table(sections["main"])
    print()
    report["pair_aa"] = pair_table(sections["pair"])
    report["pairs"] = sections["pair"]
    print()
    if sections.get("instructions"):
        report["instructions"] = instructions(sections["instructions"])
        print()
    else:
        report["instructions"] = (None, None)
    report["headers"] = ({}, [])
    if sections.get("headers"):
        report["headers"] = header_maps(sections["headers"])
        print()
    new_client_table(report["cpu"], rate, sections["fresh-pair"], chart_dir)
    report["fresh_pairs"] = sections["fresh-pair"]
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
    report["resident"], report["high"] = resident(sections["resident"],
                                                  chart_dir)
    print()
    print(f"![Resident memory per client]({link}/resident.svg)")
    print()
    report["peaks"] = peak(sections["peak"], sections["probe"], chart_dir)
    print()
    print(f"![Peak resident memory for a 64 MiB answer]({link}/peak.svg)")
    print()
    report["libcurls"] = []
    if sections.get("libcurl-fresh"):
        report["libcurls"] = by_libcurl(sections)
        print()
    targets(report)


if __name__ == "__main__":
    main()
