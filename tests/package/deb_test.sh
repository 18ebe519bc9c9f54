#!/usr/bin/env bash
# Builds the Debian package with scripts/build-deb in a temporary tree, checks
# it with lintian, unpacks it into a temporary root (nothing is installed on
# the machine) and runs what it holds: the server answers a request for a
# file and stops on SIGTERM, and the manual page renders with the version.
# Usage: deb_test.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir="$1"
version="$2"

for tool in dpkg-deb dpkg-shlibdeps dpkg-buildflags lintian man curl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool not found: scripts/install-deps --test installs it"
        exit 77
    fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/dirserve-package.XXXXXX")"
server=""
cleanup() {
    if [[ -n "$server" ]]; then kill -KILL "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A few jobs: the rest of the suite runs beside this build.
if ! DIRSERVE_BUILD_JOBS=4 "$source_dir/scripts/build-deb" "$work/build" >"$work/deb" 2>"$work/build.log"; then
    cat "$work/build.log" >&2
    fail "scripts/build-deb failed"
fi
deb="$(cat "$work/deb")"
[[ "$(basename "$deb")" == "dirserve_${version}_$(dpkg --print-architecture).deb" ]] ||
    fail "unexpected package file $deb"

field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Version)" == "$version" ]] || fail "Version is $(field Version), not $version"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends lacks the C library: $(field Depends)"
[[ "$(field Recommends)" == xdg-utils ]] || fail "Recommends is $(field Recommends)"

# Errors and warnings fail; information tags are shown.
lintian --display-info --pedantic "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -E '^[EW]: ' "$work/lintian" >/dev/null; then fail "lintian reports errors or warnings"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
for path in usr/bin/dirserve usr/share/man/man1/dirserve.1.gz; do
    [[ -f "$root/$path" ]] || fail "the package lacks /$path"
done
# The documentation folder holds the user's README, not the developer's.
docs="$(cd "$root/usr/share/doc/dirserve" && LC_ALL=C ls -A | tr '\n' ' ')"
[[ "$docs" == "README changelog.gz copyright " ]] || fail "the documentation folder holds: $docs"
cmp "$source_dir/packaging/README.user" "$root/usr/share/doc/dirserve/README" ||
    fail "the installed README is not packaging/README.user"

# The manual page renders without complaint from groff, with the version.
MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/dirserve.1.gz" >"$work/man" 2>"$work/man.err" ||
    fail "man -l failed: $(cat "$work/man.err")"
[[ ! -s "$work/man.err" ]] || fail "man -l complains: $(cat "$work/man.err")"
grep -E "^dirserve $version " "$work/man" >/dev/null || fail "the manual page does not name version $version"
grep -E '^SYNOPSIS$' "$work/man" >/dev/null || fail "the manual page has no SYNOPSIS"

# The unpacked binary serves a temporary directory. Its browser opener is a
# stand-in that records the address it is given.
mkdir "$work/served" "$work/bin"
printf 'packaged hello\n' >"$work/served/hello.txt"
cat >"$work/bin/xdg-open" <<OPENER
#!/bin/sh
echo "\$1" >"$work/opened"
OPENER
chmod +x "$work/bin/xdg-open"
(cd "$work/served" && exec env PATH="$work/bin" "$root/usr/bin/dirserve" >"$work/out" 2>"$work/err" </dev/null) &
server=$!

port=""
for _ in $(seq 100); do
    port="$(sed -n 's|^Starting server on http://localhost:\([0-9]*\)$|\1|p' "$work/out")"
    [[ -n "$port" ]] && break
    sleep 0.05
done
[[ -n "$port" ]] || fail "no start line: $(cat "$work/out")"
curl --silent --show-error --fail --retry 20 --retry-connrefused --retry-delay 1 --max-time 10 \
    --dump-header "$work/headers" --output "$work/got" "http://localhost:$port/hello.txt" ||
    fail "fetching hello.txt failed"
cmp "$work/served/hello.txt" "$work/got" || fail "hello.txt came back different"
grep -i '^content-type: text/plain' "$work/headers" >/dev/null || fail "hello.txt is not text/plain: $(cat "$work/headers")"

for _ in $(seq 200); do
    [[ -s "$work/opened" ]] && break
    sleep 0.05
done
[[ "$(cat "$work/opened" 2>/dev/null)" == "http://localhost:$port" ]] || fail "the browser was not opened at the address"

kill -TERM "$server"
status=0
wait "$server" || status=$?
server=""
[[ "$status" == 0 ]] || fail "exit status $status after SIGTERM"
grep -x 'Server stopped gracefully' "$work/out" >/dev/null || fail "no graceful stop: $(cat "$work/out")"
echo "package $(basename "$deb") passes"
