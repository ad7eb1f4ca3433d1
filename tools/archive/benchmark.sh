#!/usr/bin/env bash
# Times extraction by vael-archive against bsdtar -xf on one generated bundle
# archive (~10,000 files, ~300 MB, compressible and incompressible content).
# Usage: tools/archive/benchmark.sh [BUILD_DIR]   (default build/)
set -euo pipefail
build=${1:-build}
tool=$(realpath "$build/bin/vael-archive")
work=$(mktemp -d /tmp/vael-archive-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work/src/Vael.app" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(1)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(2000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) + b" "
    return bytes(out[:n])
def noise(n):
    return rnd.randbytes(n)
def mixed(n):  # like compiled code: half compressible
    return b"".join(noise(4096) if i % 2 else text(4096) for i in range(n // 4096 + 1))[:n]
kinds = [(9000, lambda: text(rnd.randint(200, 8000))),
         (900, lambda: mixed(rnd.randint(50_000, 250_000))),
         (100, lambda: noise(rnd.randint(500_000, 2_100_000)))]
n = 0
for count, make in kinds:
    for _ in range(count):
        d = os.path.join(root, "Contents", "Resources", "d%02d" % (n % 97), "s%d" % (n % 7))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d" % n), "wb") as f:
            f.write(make())
        n += 1
PY
du -sh "$work/src/Vael.app"
echo "files: $(find "$work/src/Vael.app" -type f | wc -l)"
"$tool" -c -k --keepParent "$work/src/Vael.app" "$work/app.zip"
ls -l "$work/app.zip"

run() {  # label, command... ; three runs into fresh directories
  for i in 1 2 3; do
    rm -rf "$work/out"; mkdir "$work/out"
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    printf "%-14s run %d: %.2f s\n" "$(basename "$1")" "$i" "$(echo "$end - $start" | bc)"
  done
}
cat "$work/app.zip" >/dev/null
run bsdtar -xf "$work/app.zip" -C "$work/out"
run "$tool" -x -k "$work/app.zip" "$work/out"
diff -r "$work/src" "$work/out" && echo "vael-archive result identical to source"
