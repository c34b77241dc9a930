#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the host against the package, runs it.
# Usage: run.sh BUILD_DIR [HOST_SOURCE_DIR [PROGRAM]] (default: this folder's kivhost).
set -euo pipefail
build_dir=$1
source_dir=${2:-$(cd "$(dirname "$0")" && pwd)}
program=${3:-kivhost}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$work/build/$program" "$work/data"
echo "1 passed, 0 failed"
