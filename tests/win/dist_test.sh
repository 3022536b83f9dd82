#!/usr/bin/env bash
# The Windows release folder and zip: made twice from this build, the same bytes both times; every
# binary imports system DLLs only; a licence text for every third-party part the binaries hold.
#   dist_test.sh SOURCE_DIR WIN_BUILD_DIR
set -euo pipefail
src=$1 win=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for n in 1 2; do
  TS_WIN_BUILD=$win "$src/packaging/dist_win.sh" "$work/$n" >/dev/null || fail "dist_win.sh failed"
done
dir=$(ls -d "$work"/1/Ts_PTP_IP-*-win64)
name=$(basename "$dir")
cmp "$work/1/$name/SHA256SUMS" "$work/2/$name/SHA256SUMS" || fail "two runs give different SHA256SUMS"
cmp "$work/1/$name.zip" "$work/2/$name.zip" || fail "two runs give different zips"
(cd "$dir" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"

echo "contents of $name.zip:"
unzip -Z1 "$work/1/$name.zip" | sed 's/^/  /'
for f in Ts_PTP_IP.dll TsAdapter/libssh2.dll README.md BUILDINFO include/ts_ptp_ip/exports.h; do
  [[ -s $dir/$f ]] || fail "$f missing from the release"
done

# Imports: the system's own DLLs only, nothing of the cross compiler's runtime.
system='^(KERNEL32|USER32|ADVAPI32|WS2_32|IPHLPAPI|CRYPT32|msvcrt|SHELL32|ole32|bcrypt|VERSION|WINMM)\.dll$'
while IFS= read -r -d '' bin; do
  while read -r dll; do
    grep -qiE "$system" <<<"$dll" || fail "$(basename "$bin") imports $dll"
  done < <(x86_64-w64-mingw32-objdump -p "$bin" | sed -n 's/^\tDLL Name: //p')
done < <(find "$dir" \( -name '*.dll' -o -name '*.exe' \) -print0)

# Licences: libssh2 and its crypto library in libssh2.dll, the GCC runtime and mingw-w64's in every
# binary linked statically with them.
lic=$dir/LICENSES
[[ -s $lic/libssh2.txt ]] && grep -q "Copyright" "$lic/libssh2.txt" || fail "no libssh2 licence"
if grep -q "^  openssl" "$dir/BUILDINFO"; then
  grep -q "Apache License" "$lic/OpenSSL.txt" || fail "no OpenSSL licence"
else
  grep -q "Apache License" "$lic/mbedTLS.txt" || fail "no mbedTLS licence"
fi
grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$lic/GCC-runtime-libraries.txt" || fail "no GCC runtime exception"
grep -q "GNU GENERAL PUBLIC LICENSE" "$lic/GPL-3.txt" || fail "no GPL-3 text"
grep -q "winpthreads" "$lic/mingw-w64-runtime-and-winpthreads.txt" || fail "no winpthreads licence"
# The runtime pieces really are inside (the build's unstripped DLL names them): when one is gone, its
# licence can go too; when another comes, this list must grow.
syms=$(x86_64-w64-mingw32-nm "$win/Ts_PTP_IP.dll")
grep -q " pthread_create$" <<<"$syms" || fail "winpthreads is not in the DLL: check the licence list"
grep -q " _ZNSt" <<<"$syms" || fail "libstdc++ is not in the DLL: check the licence list"
echo "release folder reproducible, imports and licences complete"
