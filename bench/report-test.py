#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks bench/report.py on a small set of result lines: every ratio is
printed with the A/A control of its case beside it, the targets' lines say
what was measured and whether it holds, and the rows of bench/run --libcurls
show the host, the counts and the noise they were measured with.

    report-test.py          (run by ctest as Bench.Report)
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def pair(a, b, median, q1, q3, **extra):
    fields = {"pair": f"{a}/{b}", "body": "64", "rounds": "40",
              "posts_per_block": "200", "cpu_ratio": median,
              "median_round_ratio": median, "q1": q1, "q3": q3,
              "a_cpu_us_per_post": "100.000", "b_cpu_us_per_post": "100.000",
              "failed": "0"}
    fields.update(extra)
    return " ".join(f"{k}={v}" for k, v in fields.items())


def threads(a, count, ratio):
    return (f"threads={count} pair={a}/curl-same body=64 rounds=6 "
            f"posts_per_thread=4000 a_posts_per_s=5000.0 "
            f"b_posts_per_s=5000.0 median_round_ratio={ratio} "
            f"a_cpu_us_per_post=100.0 b_cpu_us_per_post=100.0 failed=0")


def instructions(client, run, count):
    return (f"client={client} run={run} body=64 scheme=http "
            f"instructions_per_post={count} outside_perform=1000 "
            f"inside_perform={count - 1000} sinks=300")


def resident(client, clients, kib, per):
    return (f"resident={client} clients={clients} baseline_kib=10000 "
            f"resident_kib={kib} kib_per_client={per} failed=0")


LINES = []
for rep in (1, 2):
    for client, cpu in (("tarvo", 100), ("curl-same", 104),
                        ("tarvo-new", 2000), ("curl-new-handle", 40000),
                        ("poco-new", 41000)):
        LINES.append(f"section=main rep={rep} scheme=https client={client} "
                     f"body=64 posts=100 ok=100 "
                     f"cpu_us_per_post={cpu * (0.9 + rep / 10):.1f} "
                     f"posts_per_s=1000.0")
for scheme in ("http", "https"):
    LINES.append(f"section=pair scheme={scheme} "
                 + pair("tarvo", "curl-same", "1.042", "1.001", "1.090"))
    LINES.append(f"section=pair scheme={scheme} "
                 + pair("curl-same", "curl-same", "0.987", "0.951", "1.033"))
    LINES.append(f"section=growth scheme={scheme} "
                 + pair("tarvo", "curl-same", "0.930", "0.900", "0.960"))
    LINES.append(f"section=growth scheme={scheme} "
                 + pair("curl-same", "curl-same", "1.061", "0.990", "1.120"))
    for first, ratio in (("tarvo", "0.955"), ("curl-same", "1.012")):
        LINES.append(f"section=threads scheme={scheme} "
                     + threads(first, 4, ratio))
for fields, ratio in ((10, "1.020"), (1000, "1.300")):
    LINES.append(f"section=headers scheme=http fields={fields} "
                 + pair("tarvo", "curl-same", ratio, "1.000", "1.400"))
    LINES.append(f"section=headers scheme=http fields={fields} "
                 + pair("curl-same", "curl-same", "0.998", "0.970", "1.020"))
LINES += [
    "section=instructions " + instructions("tarvo", 1, 95000),
    "section=instructions " + instructions("curl-same", 1, 100000),
    "section=instructions " + instructions("curl-same", 2, 100100),
    "section=fresh-pair scheme=https "
    + pair("tarvo-new", "curl-new-handle", "0.050", "0.045", "0.055"),
]
for scheme in ("http", "https"):
    for client in ("tarvo", "curl-same"):
        LINES.append(f"section=resident scheme={scheme} "
                     + resident(client, 1, 13000, "3000.0"))
        LINES.append(f"section=resident scheme={scheme} "
                     + resident(client, 300, 28000, "60.0"))
LINES += [
    "section=peak client=tarvo status=200 answer_bytes=67108864 "
    "peak_rss_kib=82000 peak_rss_before_kib=16000",
    "section=probe allocations=37 bytes_allocated=85235 "
    "allocations_of_half_the_body_or_more=0",
]
# On each libcurl: one OpenSSL entry with the shared store, one wolfSSL
# entry measured with fewer connections, one mbedTLS entry on localhost.
for version, tls, host, block, held, ratio in (
        ("8.5.0", "openssl", "127.0.0.1", 5, 300, "0.070"),
        ("8.5.0", "wolfssl", "127.0.0.1", 1, 30, "1.010"),
        ("8.5.0", "mbedtls", "localhost", 5, 300, "0.990")):
    tag = f"libcurl={version} tls={tls}"
    LINES.append(f"section=libcurl-pair {tag} scheme=http "
                 + pair("tarvo", "curl-same", "0.970", "0.940", "1.000"))
    LINES.append(f"section=libcurl-pair {tag} scheme=http "
                 + pair("curl-same", "curl-same", "1.004", "0.980", "1.030"))
    LINES.append(f"section=libcurl-instructions {tag} "
                 + instructions("tarvo", 1, 85000))
    LINES.append(f"section=libcurl-instructions {tag} "
                 + instructions("curl-same", 1, 100000))
    LINES.append(f"section=libcurl-fresh {tag} scheme=https host={host} "
                 + pair("tarvo-new", "curl-new-handle", ratio, "0.060",
                        "1.100", posts_per_block=block, rounds=12))
    for client in ("tarvo", "curl-same"):
        LINES.append(f"section=libcurl-resident {tag} scheme=https "
                     f"host={host} " + resident(client, 1, 13000, "3000.0"))
        LINES.append(f"section=libcurl-resident {tag} scheme=https "
                     f"host={host} "
                     + resident(client, held, 13000 + 58 * (held - 1),
                                "59.0"))


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        results = os.path.join(cls.folder.name, "results.txt")
        with open(results, "w") as out:
            out.write("\n".join(LINES) + "\n")
        cls.report = subprocess.run(
            [sys.executable, os.path.join(HERE, "report.py"), results,
             cls.folder.name], capture_output=True, text=True,
            check=True).stdout
        cls.lines = cls.report.splitlines()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def row(self, *parts):
        found = [line for line in self.lines
                 if all(part in line for part in parts)]
        self.assertEqual(len(found), 1, f"{parts}: {found}")
        return found[0]

    def test_every_ratio_has_its_cases_control_beside_it(self):
        cases = [
            ("| http 64 B | tarvo / curl-same |", "| 0.987 (0.951–1.033) |"),
            ("| 64 B | https | 100.0 |", "| 1.061 (0.990–1.120) |"),
            ("| https | 4 | ", "| 0.955 | 1.012 |"),
            ("| 1000 | 100.0 |", "| 1.300 | 1.000–1.400 | 0.998 (0.970–1.020) |"),
        ]
        for row, control in cases:
            self.assertIn(control, self.row(row))
        # A control is the noise beside a case, not a case of its own.
        self.assertNotIn("curl-same / curl-same", self.report)

    def test_targets_say_what_was_measured_and_whether_it_holds(self):
        cases = [
            ("FAIL", "at most 0.90 × raw libcurl driven the ordinary way in "
                     "instructions per POST (callgrind, over HTTP): 0.950 × "
                     "(A/A 1.001)"),
            ("FAIL", "64 B POSTs over http below 1.00 × raw libcurl driven "
                     "the ordinary way in CPU, side by side: 1.042 × (median "
                     "round, quartiles 1.001–1.090; A/A 0.987 (0.951–1.033))"),
            ("PASS", "a map of 10 header fields at most 1.05 × raw libcurl in "
                     "CPU, side by side: 1.020 × (median round; A/A 0.998 "
                     "(0.970–1.020))"),
            ("FAIL", "a map of 1000 header fields at most 1.05"),
            ("PASS", "new Request + first HTTPS POST at most 0.1 × a new easy "
                     "handle's CPU, side by side: 0.050 ×"),
            ("PASS", "libcurl 8.5.0 (openssl): kept-alive 64 B POSTs at most "
                     "0.90 × raw libcurl in instructions per POST: 0.850 ×"),
            ("PASS", "libcurl 8.5.0 (openssl): kept-alive 64 B POSTs below "
                     "1.00 × raw libcurl in CPU: 0.970 × (median round; A/A "
                     "1.004 (0.980–1.030))"),
        ]
        for verdict, text in cases:
            self.assertIn(f"- {verdict}: ", self.row(text))
        # A peer's new client, measured in separate processes, comes with the
        # spread of both.
        self.assertIn("(0.049 ×; separate processes, spread 10% and 10%)",
                      self.row("below Poco, new `Context`"))
        # The CPU targets hold on OpenSSL alone; elsewhere the rows are shown.
        self.assertNotIn("libcurl 8.5.0 (wolfssl): kept-alive", self.report)

    def test_rows_on_each_libcurl_show_host_counts_and_noise(self):
        wolfssl = self.row("| 8.5.0 | wolfssl | 127.0.0.1 |")
        self.assertIn("| 1.010 (0.060–1.100) | 1 | 30 | 59.0 | 58.0 |",
                      wolfssl)
        mbedtls = self.row("| 8.5.0 | mbedtls | localhost |")
        self.assertIn("| 5 | 300 | 59.0 | 58.0 |", mbedtls)
        self.assertIn("| 0.970 (0.940–1.000) | 1.004 (0.980–1.030) | 85,000 | "
                      "100,000 | 0.850 |",
                      self.row("| 8.5.0 | openssl | 0.970"))

    def test_the_answer_sinks_are_counted_inside_the_transfer(self):
        self.assertIn("run inside `curl_easy_perform`", self.report)
        self.assertIn("| 95,000 | 1,000 | 94,000 | 300 |",
                      self.row("| Tarvo `Request::post` | 1 |"))


if __name__ == "__main__":
    unittest.main()
