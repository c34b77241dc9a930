#!/usr/bin/env bash
# Builds the README's host program from the README's own text against the installed package and
# runs it: the blocks that follow the "<!-- host FILE: ... -->" markers become FILE, as written.
set -euo pipefail
build_dir=$1
readme=$2
here=$(cd "$(dirname "$0")" && pwd)
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
block() {
    awk -v marker="<!-- $1:" '
        index($0, marker) == 1 { armed = 1; next }
        armed && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }
    ' "$readme"
}
for file in CMakeLists.txt main.cpp; do
    block "host $file" >"$src/$file"
    if [ ! -s "$src/$file" ]; then
        echo "the README has no block for $file" >&2
        exit 1
    fi
done
output=$(bash "$here/host/run.sh" "$build_dir" "$src" host 2>&1) || { echo "$output"; exit 1; }
echo "$output"
# What the README says the program prints, and the one log line it says a first start prints.
grep -qx '10001 hello' <<<"$output" || { echo "the host did not print '10001 hello'" >&2; exit 1; }
expected=$(block "first-start log")
logged=$(grep -v -x -e '10001 hello' -e '1 passed, 0 failed' <<<"$output" || true)
[ "$logged" = "$expected" ] ||
    { printf 'a first start logs:\n%s\nthe README says:\n%s\n' "$logged" "$expected" >&2; exit 1; }
