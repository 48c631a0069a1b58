#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from the build folder, unpacked into a
# scratch root, and the unpacked server started from there in demo mode. It must find its page
# and documents beside it and keep its settings in the XDG data folder.
#   tests/package/package_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null) || fail "cpack"
deb=$(ls "$scratch"/out/quorvel_*_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || fail "no quorvel_<version>_<arch>.deb"
dpkg-deb -x "$deb" "$scratch/root"
for f in usr/bin/quorvel usr/bin/quorvel-desktop usr/share/quorvel/ui/index.html \
    usr/share/quorvel/USER_GUIDE.md usr/share/applications/quorvel.desktop \
    usr/share/icons/hicolor/scalable/apps/quorvel.svg usr/lib/systemd/user/quorvel.service; do
    [ -e "$scratch/root/$f" ] || fail "$f missing from the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsqlite3 libcurl4 libwebkit2gtk-4.1; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# Reads one route; prints the status code and the body.
get() {
    exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$1" "$port" >&3
    timeout 10 cat <&3
    exec 3<&-
}
status_of() { get "$1" 2>/dev/null | head -n1 | cut -d' ' -f2; }

home="$scratch/home"
mkdir -p "$home"
for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    env -u QUORVEL_DATA_DIR -u XDG_DATA_HOME HOME="$home" CARDELA_PORT=$port \
        "$scratch/root/usr/bin/quorvel" --demo >"$scratch/server.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
        [ "$(status_of /status)" = 200 ] && break 2
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
done
[ -n "$pid" ] || { cat "$scratch/server.log" >&2; fail "the unpacked server never answered"; }

[ "$(status_of /)" = 200 ] || fail "/ did not answer 200"
get / | grep -q '<html' || fail "/ is not the page"
[ "$(status_of '/doc?name=guide')" = 200 ] || fail "/doc?name=guide did not answer 200"
get '/status' | grep -q '"devices"' || fail "/status has no devices"
[ -d "$home/.local/share/Ferrowl Wardeny" ] || fail "no data folder in the XDG place"
echo "package test passed: $(basename "$deb")"
