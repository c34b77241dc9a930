#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the host against the package, runs it.
# Usage: run.sh BUILD_DIR [HOST_SOURCE_DIR [PROGRAM]] (default: this folder's kivhost); the
# host's configure step gets the options in KIV_HOST_CMAKE_ARGS. BUILD_DIR "-" builds the host
# against what is installed on the system (the Debian packages) instead.
set -euo pipefail
build_dir=$1
source_dir=${2:-$(cd "$(dirname "$0")" && pwd)}
program=${3:-kivhost}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r -a host_args <<<"${KIV_HOST_CMAKE_ARGS:-}"
if [ "$build_dir" = - ]; then
    cmake -S "$source_dir" -B "$work/build" "${host_args[@]}" >/dev/null
    cmake --build "$work/build" >/dev/null
    "$work/build/$program" "$work/data"
else
    cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
    cmake -S "$source_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" "${host_args[@]}" >/dev/null
    cmake --build "$work/build" >/dev/null
    LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "$work/build/$program" "$work/data"
fi
echo "1 passed, 0 failed"
