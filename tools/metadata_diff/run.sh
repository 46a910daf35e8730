#!/usr/bin/env bash
# Differential check of metadata reading messages against serde_json and
# serde_yaml. Needs cargo and a built corvane_metadata_document library; not part of
# CI. Usage: tools/metadata_diff/run.sh [build-dir]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
command -v cargo >/dev/null || { echo "cargo not found; skipping"; exit 0; }
(cd "$HERE" && cargo build --release -q)
g++ -std=c++20 -O1 -I"$ROOT/src" "$HERE/velk_side.cc" "$BUILD/src/corvane/metadata/document/libcorvane_metadata_document.a" \
  "$BUILD/src/support/libvelk_support.a" -lyaml -lfmt -o "$HERE/target/velk_side"
python3 "$HERE/cases.py" > "$HERE/target/cases.txt"
"$HERE/target/release/metadata_diff" < "$HERE/target/cases.txt" > "$HERE/target/serde.out"
"$HERE/target/velk_side" < "$HERE/target/cases.txt" > "$HERE/target/velk.out"
python3 - "$HERE/target" <<'PY'
import sys
d = sys.argv[1]
cases = open(f"{d}/cases.txt").read().split("\n\x1e\n")
a = open(f"{d}/serde.out").read().split("\n")
b = open(f"{d}/velk.out").read().split("\n")
same = 0
for c, x, y in zip(cases, a, b):
    if x == y:
        same += 1
    else:
        print("case:  ", repr(c))
        print("  serde:", x)
        print("  velk: ", y)
print(f"{same} of {len(cases)} cases give the same text")
PY
