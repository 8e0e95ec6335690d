#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's host example is examples/post.cpp as it stands (less the
# licence line), and every relative link in the project's Markdown pages
# names a file of the tree and, after a #, a heading of that page.
#
#   check-readme.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=../scripts/usage.sh
. "$(dirname "$0")/../scripts/usage.sh"
[ $# -eq 1 ] || { print_usage "$0"; exit 2; }
cd "$1"
python3 - <<'PY'
import glob, os, re, sys

failures = []

readme = open("README.md").read()
block = re.search(r"^## A host in[^\n]*\n.*?^```cpp\n(.*?)^```$", readme,
                  re.S | re.M)
example = open("examples/post.cpp").read()
example = "".join(line for line in example.splitlines(True)
                  if "SPDX-License-Identifier" not in line)
if block is None:
    failures.append("README.md: no ```cpp block under '## A host in'")
elif block.group(1) != example:
    failures.append("README.md: the host example is not examples/post.cpp")


def anchors(path):
    # Heading anchors as GitHub makes them: lower case, punctuation but
    # hyphens and underscores dropped, blanks turned into hyphens.
    found, fenced = set(), False
    for line in open(path):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            title = re.sub(r"[^\w\- ]", "", title)
            found.add(title.replace(" ", "-"))
    return found


pages = ["README.md", "CONTRIBUTING.md", "SECURITY.md",
         "bench/charts/report.md"] + sorted(glob.glob("docs/*.md"))
for page in pages:
    if not os.path.exists(page):
        failures.append(f"{page}: missing")
        continue
    text = re.sub(r"^```.*?^```$", "", open(page).read(), flags=re.S | re.M)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(page), path)) \
            if path else page
        if not os.path.exists(path):
            failures.append(f"{page}: {target}: no such file")
        elif anchor and path.endswith(".md") and anchor not in anchors(path):
            failures.append(f"{page}: {target}: no such heading")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"the host example is examples/post.cpp; links of {len(pages)} pages: ok")
PY
