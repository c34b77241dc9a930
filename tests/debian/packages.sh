#!/usr/bin/env bash
# The Debian packages, made by scripts/package from the given build trees (the Qt 5 and the Qt 6
# build), installed with apt together, side by side; then the README's host is built against the
# installed packages for each Qt and run, the kivdb package's tool run, and the pkg-config file
# used as a qmake or meson host would. The packages are installed in a private mount namespace
# whose /usr, /etc and /var are overlays that vanish when the test ends; where that is not
# possible, on the machine itself, and purged afterwards. Needs root (or sudo without a password).
# Usage: packages.sh SOURCE_DIR BUILD_DIR [BUILD_DIR]
set -euo pipefail
source_dir=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    if sudo -n true 2>/dev/null; then exec sudo -n --preserve-env=PATH bash "$0" "$source_dir" "$@"; fi
    echo "skipped: installing packages needs root or sudo" >&2
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
KIV_PACKAGE_DIR="$work/debs" bash "$source_dir/scripts/package" --from "$@" >/dev/null
cd "$work/debs"
ls -1 ./*.deb

# What each package holds and needs.
fail() { echo "$*" >&2; exit 1; }
holds() { dpkg-deb -c "$1" | awk '{print $6}' | grep -q -- "$2" || fail "$1 lacks $2"; }
needs() { dpkg-deb -f "$1" Depends | tr ',' '\n' | grep -q -- "$2" || fail "$1 does not depend on $2"; }
majors=()
for runtime in libkivdatabaseengine-qt?-3_*.deb; do
    qt=${runtime#libkivdatabaseengine-qt}; qt=${qt%%-*}
    majors+=("$qt")
    dev=$(ls libkivdatabaseengine-qt"$qt"-dev_*.deb)
    holds "$runtime" "libKivDataBaseEngine-Qt$qt.so.3$"
    holds "$runtime" "libKivCommonEngine-Qt$qt.so.3$"
    holds "$runtime" "libKivUtils-Qt$qt.so.3$"
    needs "$runtime" "libqt${qt}core"
    needs "$runtime" libsqlcipher
    needs "$runtime" libicu
    holds "$dev" "include/KivDataBaseEngine-Qt$qt/KivDataBaseEngine/DataBaseEngine.h$"
    holds "$dev" "cmake/KivDataBaseEngine-Qt$qt/KivDataBaseEngine-Qt${qt}Config.cmake$"
    holds "$dev" "pkgconfig/KivDataBaseEngine-Qt$qt.pc$"
    holds "$dev" "libKivDataBaseEngine-Qt$qt.so$"
    needs "$dev" "libkivdatabaseengine-qt$qt-3 (="
    needs "$dev" "$([ "$qt" = 5 ] && echo qtbase5-dev || echo qt6-base-dev)"
done
[ ${#majors[@]} -gt 0 ] || fail "no runtime package was made"
tool=$(ls kivdb_*.deb 2>/dev/null || true)
if [ -n "$tool" ]; then
    holds "$tool" "bin/kivdb$"
    needs "$tool" "libkivdatabaseengine-qt"
    # The manual page and the completion, when the tool's folder has them.
    if [ -f "$source_dir/tools/kivdb/share/kivdb.1" ]; then holds "$tool" "man1/kivdb.1"; fi
    if [ -f "$source_dir/tools/kivdb/share/kivdb.bash-completion" ]; then
        holds "$tool" "bash-completion/completions/kivdb$"
    fi
fi

# Installed, then used: run as a script in the namespace (or on the machine).
cat >"$work/use.sh" <<USE
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 $(printf '%q ' "$work"/debs/*.deb) >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; exit 1; }
for qt in ${majors[*]}; do
    echo "== the README host on Qt \$qt, against the installed packages"
    KIV_HOST_CMAKE_ARGS="-DQT_MAJOR=\$qt" bash "$source_dir/tests/readme-host.sh" - "$source_dir/README.md"
    echo "== a host through pkg-config KivDataBaseEngine-Qt\$qt"
    mkdir -p "$work/pc\$qt"
    awk -v marker="<!-- host main.cpp:" 'index(\$0, marker) == 1 { armed = 1; next }
        armed && /^\`\`\`/ { if (inside) exit; inside = 1; next } inside { print }' "$source_dir/README.md" >"$work/pc\$qt/main.cpp"
    g++ -std=c++17 -fPIC "$work/pc\$qt/main.cpp" -o "$work/pc\$qt/host" \$(pkg-config --cflags --libs KivDataBaseEngine-Qt\$qt)
    "$work/pc\$qt/host" "$work/pc\$qt/data" 2>/dev/null | grep -qx '10001 hello'
    echo "10001 hello"
done
if [ -n "$tool" ]; then
    echo "== kivdb from its package"
    [ "\$(command -v kivdb)" = /usr/bin/kivdb ]
    kivdb --version
fi
USE

lock=/tmp/kiv-debian-packages.lock
# Whether this machine lets a private mount namespace lay an overlay over a folder.
overlay_works() {
    mkdir -p "$work/probe/lower" "$work/probe/upper" "$work/probe/work" "$work/probe/target"
    unshare --mount --propagation private mount -t overlay overlay \
        -o "lowerdir=$work/probe/lower,upperdir=$work/probe/upper,workdir=$work/probe/work" "$work/probe/target" \
        2>/dev/null
}
# KIV_PACKAGE_TEST_IN_PLACE=1 takes the second way even where the first is open.
if [ "${KIV_PACKAGE_TEST_IN_PLACE:-0}" != 1 ] && overlay_works; then
    unshare --mount --propagation private bash -c '
        set -euo pipefail
        for d in usr etc var; do
            mkdir -p "$1/overlay/$d/upper" "$1/overlay/$d/work"
            mount -t overlay overlay -o "lowerdir=/$d,upperdir=$1/overlay/$d/upper,workdir=$1/overlay/$d/work" "/$d"
        done
        bash "$1/use.sh"' unshare-root "$work"
else
    # On the machine itself, one such test at a time, and removed again whatever happens.
    exec 9>"$lock"
    flock 9
    names=$(for f in "$work"/debs/*.deb; do dpkg-deb -f "$f" Package; done)
    for name in $names; do
        if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
            echo "skipped: $name is installed on this machine, and the test would remove it" >&2
            exit 77
        fi
    done
    trap 'apt-get purge -y -q $names >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    bash "$work/use.sh"
fi
echo "1 passed, 0 failed"
