#!/usr/bin/env bash
# The install tree as a host writer meets it: `cmake --install` into a fresh prefix, then only the
# installed files: tsptp and tscam run from it, and the two examples build against it once with
# find_package and once with pkg-config and run against the installed tscam.
#   install_tree_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d "$build/install-test.XXXXXX")
cam_pid=
cleanup() {
  [[ -n $cam_pid ]] && kill "$cam_pid" 2>/dev/null && wait "$cam_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
arch=$(cmake -LA -N "$build" 2>/dev/null | sed -n 's/^CMAKE_LIBRARY_ARCHITECTURE:[A-Z]*=//p')
[[ -n $arch ]] || arch=$(gcc -print-multiarch)
adaptor=$prefix/lib/$arch/ts-ptp-ip/libTs_PTP_IP.so

# The layout: the adaptor a real file under the name the host loads, its SSH library beside it.
[[ -f $adaptor && ! -L $adaptor ]] || fail "the adaptor is not a real file at $adaptor"
[[ -f $prefix/lib/$arch/ts-ptp-ip/TsAdapter/libssh2.so ]] || fail "TsAdapter/libssh2.so is not beside the adaptor"
for h in exports.h device_connection.h result_codes.h camera_object_info.h connect.h host_device.h; do
  [[ -f $prefix/include/ts_ptp_ip/$h ]] || fail "header $h not installed"
done
for exe in tsptp tscam; do [[ -x $prefix/bin/$exe ]] || fail "$exe not installed"; done
for page in tsptp tscam; do [[ -s $prefix/share/man/man1/$page.1 ]] || fail "the manual page $page.1 is not installed"; done
[[ -s $prefix/share/bash-completion/completions/tsptp ]] || fail "the bash completion of tsptp is not installed"
version=$("$prefix/bin/tsptp" --version)
pcdir=$(dirname "$(find "$prefix" -name ts-ptp-ip.pc)")
pcversion=$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion ts-ptp-ip)
[[ $version == "tsptp $pcversion" ]] || fail "tsptp says '$version', pkg-config '$pcversion'"
[[ $(PKG_CONFIG_PATH=$pcdir pkg-config --variable=adaptor ts-ptp-ip) -ef $adaptor ]] ||
  fail "pkg-config's adaptor path is not the installed adaptor"

# An installed camera, on loopback with ports of its own choosing.
"$prefix/bin/tscam" >"$work/tscam.out" 2>&1 &
cam_pid=$!
for _ in $(seq 100); do grep -q 'reach it with' "$work/tscam.out" && break; sleep 0.05; done
read -r _ _ camera _ ptp < <(grep -o 'tsptp info [^ ]* --ptp-port [0-9]*' "$work/tscam.out") ||
  fail "tscam printed no address"

# tsptp from the tree finds the installed adaptor by itself.
"$prefix/bin/tsptp" info "$camera" --ptp-port "$ptp" --quiet >"$work/info.txt" || fail "installed tsptp info failed"
grep -q '^serial number' "$work/info.txt" || fail "no device information from the installed tsptp"

# The examples, built from the installed tree only.
cmake -S "$src/examples" -B "$work/ex-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/ex-cmake" >/dev/null || fail "the examples do not build with find_package"
mkdir -p "$work/ex-pc"
cflags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs ts-ptp-ip)
for ex in minimal_host rig_host; do
  # shellcheck disable=SC2086
  c++ -std=c++20 -o "$work/ex-pc/$ex" "$src/examples/$ex.cpp" \
    -DTS_ADAPTOR_FILE="\"$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=adaptor ts-ptp-ip)\"" $cflags -pthread ||
    fail "$ex does not build with pkg-config"
done

# The minimal host (built with find_package, taking the adaptor's path from the package) downloads the
# picture it took; tsptp then gets the same object, and the two files are the same bytes.
"$work/ex-cmake/minimal_host" "$adaptor" "$camera/$ptp" "$work/minimal.jpg" >"$work/minimal.txt" ||
  fail "minimal_host failed: $(cat "$work/minimal.txt")"
handle=$(sed -n 's/^event 0x4002 (\(0x[0-9A-F]*\))$/\1/p' "$work/minimal.txt" | head -1)
[[ -n $handle ]] || fail "minimal_host saw no ObjectAdded"
"$prefix/bin/tsptp" get "$camera" --ptp-port "$ptp" --object "$handle" --out "$work/tsptp.jpg" --quiet
cmp "$work/minimal.jpg" "$work/tsptp.jpg" || fail "minimal_host's picture differs from the camera's object"

# The rig host (built with pkg-config) on three connections to the camera at once.
mkdir "$work/rig"
"$work/ex-pc/rig_host" "$adaptor" "$work/rig" "$camera/$ptp" "$camera/$ptp" "$camera/$ptp" >"$work/rig.txt" ||
  fail "rig_host failed: $(cat "$work/rig.txt")"
grep -q '^3 cameras, 0 failed$' "$work/rig.txt" || fail "rig_host: $(cat "$work/rig.txt")"
for i in 1 2 3; do [[ -s $work/rig/camera-$i.jpg ]] || fail "rig_host left no picture $i"; done
echo "install tree, tsptp, tscam and both examples: ok ($version)"
