#!/usr/bin/env bash
# The checks of the store written by one build and read by another (kiv_store_exchange of each).
# Usage: exchange.sh CHECK THIS PEER, CHECK one of
#   peer-writes  PEER writes a store; THIS reads the same records from it as PEER does
#   this-writes  THIS writes a store; PEER reads the same records from it as THIS does
#   same-bytes   THIS and PEER each write a store; every table holds the same values, byte for byte
set -euo pipefail
check=$1 this=$2 peer=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_LOGGING_RULES="*.debug=false;*.info=false"

records_match() {  # writer, reader
    "$1" write "$work/store" >"$work/write.log" 2>&1 || { cat "$work/write.log"; exit 1; }
    "$1" records "$work/store" >"$work/writer.txt" 2>"$work/writer.log" || { cat "$work/writer.log"; exit 1; }
    "$2" records "$work/store" >"$work/reader.txt" 2>"$work/reader.log" || { cat "$work/reader.log"; exit 1; }
    local lines
    lines=$(wc -l <"$work/writer.txt")
    if [ "$lines" -lt 40 ]; then
        echo "the writer reads back only $lines records" >&2
        cat "$work/writer.txt"
        exit 1
    fi
    if ! diff -u "$work/writer.txt" "$work/reader.txt"; then
        echo "the reader's records (+) differ from the writer's (-)" >&2
        exit 1
    fi
    echo "$lines records read alike"
}

case $check in
    peer-writes) records_match "$peer" "$this" ;;
    this-writes) records_match "$this" "$peer" ;;
    same-bytes)
        "$this" write "$work/a" >"$work/a.log" 2>&1 || { cat "$work/a.log"; exit 1; }
        "$peer" write "$work/b" >"$work/b.log" 2>&1 || { cat "$work/b.log"; exit 1; }
        "$this" dump "$work/a" >"$work/a.txt"
        "$this" dump "$work/b" >"$work/b.txt"
        if ! diff -u "$work/a.txt" "$work/b.txt"; then
            echo "the peer's store (+) holds other bytes than this build's (-)" >&2
            exit 1
        fi
        echo "$(grep -c '^  ' "$work/a.txt") rows alike"
        ;;
    *) echo "unknown check $check" >&2; exit 64 ;;
esac
