#!/usr/bin/env bash
# The Debian packages made from this build: lintian finds no error, each holds what it must and
# declares what it needs, and the unpacked files alone (dpkg -x, nothing installed on this system)
# reach a camera: the unpacked tsptp finds the unpacked adaptor and talks to the unpacked tscam.
#   deb_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d "$build/deb-test.XXXXXX")
cam_pid=
cleanup() {
  [[ -n $cam_pid ]] && kill "$cam_pid" 2>/dev/null && wait "$cam_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$src/packaging/deb.sh" "$build" "$work/debs" >"$work/made.txt" || fail "deb.sh failed"
version=$(sed -n 's/^project(Ts_PTP_IP VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
adaptor=$work/debs/ts-ptp-ip_${version}_$arch.deb tools=$work/debs/tsptp_${version}_$arch.deb
camera=$work/debs/tscam_${version}_$arch.deb
for d in "$adaptor" "$tools" "$camera"; do [[ -f $d ]] || fail "$(basename "$d") not made"; done

lintian --fail-on error "$adaptor" "$tools" "$camera" >"$work/lintian.txt" 2>&1 ||
  fail "lintian: $(grep -v 'root privileges' "$work/lintian.txt")"
grep -v 'root privileges' "$work/lintian.txt" || true

contains() { dpkg-deb -c "$1" | awk '{print $6}' | grep -qx "./$2" || fail "$(basename "$1") lacks /$2"; }
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
contains "$adaptor" "usr/lib/$triplet/ts-ptp-ip/libTs_PTP_IP.so"
contains "$adaptor" "usr/lib/$triplet/ts-ptp-ip/TsAdapter/libssh2.so"
contains "$adaptor" "usr/include/ts_ptp_ip/exports.h"
contains "$adaptor" "usr/lib/$triplet/pkgconfig/ts-ptp-ip.pc"
contains "$adaptor" "usr/lib/$triplet/cmake/Ts_PTP_IP/Ts_PTP_IPConfig.cmake"
contains "$tools" "usr/bin/tsptp"
contains "$camera" "usr/bin/tscam"
dpkg-deb -f "$adaptor" Depends | grep -q "libssh2-1" || fail "ts-ptp-ip does not depend on libssh2-1"
dpkg-deb -f "$tools" Depends | grep -q "ts-ptp-ip (= $version)" || fail "tsptp does not depend on its adaptor"
dpkg-deb -f "$camera" Depends | grep -q "libssh-4" || fail "tscam does not depend on libssh-4"

# The same build gives the same packages.
"$src/packaging/deb.sh" "$build" "$work/again" >/dev/null
for d in "$adaptor" "$tools" "$camera"; do
  cmp -s "$d" "$work/again/$(basename "$d")" || fail "$(basename "$d") differs between two runs"
done

root=$work/root
for d in "$adaptor" "$tools" "$camera"; do dpkg -x "$d" "$root"; done
"$root/usr/bin/tscam" >"$work/tscam.out" 2>&1 &
cam_pid=$!
for _ in $(seq 100); do grep -q 'reach it with' "$work/tscam.out" && break; sleep 0.05; done
read -r _ _ address _ ptp < <(grep -o 'tsptp info [^ ]* --ptp-port [0-9]*' "$work/tscam.out") ||
  fail "the unpacked tscam printed no address"
XDG_CONFIG_HOME=$work/config "$root/usr/bin/tsptp" info "$address" --ptp-port "$ptp" --quiet >"$work/info.txt" ||
  fail "the unpacked tsptp info failed: $(cat "$work/info.txt")"
grep -q '^serial number' "$work/info.txt" || fail "no device information"
echo "three packages, lintian clean, the unpacked files reach the camera"
