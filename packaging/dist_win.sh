#!/usr/bin/env bash
# The Windows release folder and its zip, from the cross build in build-win/ (./run dll makes it):
#   packaging/dist_win.sh OUTDIR     writes OUTDIR/Ts_PTP_IP-<version>-win64/ and OUTDIR/Ts_PTP_IP-<version>-win64.zip
# The folder holds the DLL, TsAdapter\libssh2.dll, tsptp.exe when built, the headers, the README, the
# licence texts of every third-party part linked into those files, SHA256SUMS and BUILDINFO. Dates come
# from SOURCE_DATE_EPOCH (the last commit's time when unset), so two runs give the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: packaging/dist_win.sh OUTDIR}
win=${TS_WIN_BUILD:-$root/build-win}
cross=x86_64-w64-mingw32
die() { echo "dist: $*" >&2; exit 1; }

version=$(sed -n 's/^project(Ts_PTP_IP VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || die "no project version in CMakeLists.txt"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$root/CMakeLists.txt")}
name=Ts_PTP_IP-$version-win64
dir=$out/$name
[[ -f $win/Ts_PTP_IP.dll && -f $win/TsAdapter/libssh2.dll ]] || die "build the DLL first (./run dll)"

rm -rf "$dir" "$out/$name.zip"
mkdir -p "$dir/TsAdapter" "$dir/include/ts_ptp_ip" "$dir/LICENSES"
# Debug information holds build paths; the release carries the code only. strip writes the PE time
# stamp, which it takes from SOURCE_DATE_EPOCH.
export SOURCE_DATE_EPOCH=$epoch
"$cross-strip" -o "$dir/Ts_PTP_IP.dll" "$win/Ts_PTP_IP.dll"
cp "$win/TsAdapter/libssh2.dll" "$dir/TsAdapter/libssh2.dll"
[[ -f $win/tsptp.exe ]] && "$cross-strip" -o "$dir/tsptp.exe" "$win/tsptp.exe"
cp "$root"/include/ts_ptp_ip/*.h "$dir/include/ts_ptp_ip/"
cp "$root/README.md" "$dir/README.md"

# Which build of libssh2.dll this is: the cache folder whose file it is names its sources.
ssh_build=
for d in "$win"/sshlib/libssh2-*/; do
  if [[ -f $d/libssh2.dll ]] && cmp -s "$d/libssh2.dll" "$win/TsAdapter/libssh2.dll"; then ssh_build=$(basename "$d"); fi
done
[[ -n $ssh_build ]] || die "cannot tell which build made TsAdapter/libssh2.dll"
ssh_ver=$(sed -E 's/^libssh2-(.*)-(openssl|mbedtls)-.*/\1/' <<<"$ssh_build")
crypto=$(sed -E 's/^libssh2-.*-(openssl|mbedtls)-.*/\1/' <<<"$ssh_build")
crypto_dir=$(cd "$win/sshlib" && ls -d "$crypto"-*/ | head -1)
crypto_ver=$(sed -E "s/^$crypto-(.*)-[0-9a-f]+\/\$/\1/; s/_/~/" <<<"$crypto_dir")

# A licence text out of a Debian source package's original tarball.
from_source() { # package version path-inside dest
  local pkg=$1 ver=$2 inside=$3 dest=$4 tarball
  tarball=$(ls "$win/sshlib/src/${pkg}_$ver"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1)
  [[ -n $tarball ]] || die "no source of $pkg $ver in build-win/sshlib/src"
  tar -xOf "$tarball" --wildcards "*/$inside" >"$dest" || die "no $inside in $tarball"
}
from_source libssh2 "$ssh_ver" COPYING "$dir/LICENSES/libssh2.txt"
case $crypto in
  openssl) from_source openssl "$crypto_ver" LICENSE.txt "$dir/LICENSES/OpenSSL.txt" ;;
  mbedtls) from_source mbedtls "$crypto_ver" LICENSE "$dir/LICENSES/mbedTLS.txt" ;;
esac
# Linked in statically from the cross compiler: libstdc++ and libgcc (GPL-3 with the GCC Runtime Library
# Exception), winpthreads and the mingw-w64 runtime's start-up code.
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$dir/LICENSES/GCC-runtime-libraries.txt"
cp /usr/share/common-licenses/GPL-3 "$dir/LICENSES/GPL-3.txt"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dir/LICENSES/mingw-w64-runtime-and-winpthreads.txt"

pkgver() { dpkg-query -W -f '${Version}' "$1" 2>/dev/null || echo unknown; }
{
  echo "Ts_PTP_IP $version for Windows x64"
  echo "commit: $(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)"
  echo "build date: $(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ) (SOURCE_DATE_EPOCH=$epoch)"
  echo "compiler: $("$cross-g++-posix" --version | head -1)"
  echo "Debian source packages:"
  echo "  libssh2 $ssh_ver (TsAdapter\\libssh2.dll)"
  echo "  $crypto $crypto_ver (the crypto of TsAdapter\\libssh2.dll, linked in)"
  echo "  gcc-mingw-w64 $(pkgver gcc-mingw-w64-x86-64-posix) (libstdc++, libgcc: linked in)"
  echo "  mingw-w64 $(pkgver mingw-w64-x86-64-dev) (runtime start-up code and winpthreads: linked in)"
  echo "  binutils-mingw-w64 $(pkgver binutils-mingw-w64-x86-64)"
  echo "imports (system DLLs only):"
  for f in Ts_PTP_IP.dll TsAdapter/libssh2.dll tsptp.exe; do
    [[ -f $dir/$f ]] || continue
    echo "  $f: $("$cross-objdump" -p "$dir/$f" | sed -n 's/^\tDLL Name: //p' | sort -f | tr '\n' ' ')"
  done
} >"$dir/BUILDINFO"
(cd "$dir" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)

# The zip: fixed times, sorted entries, no extra attributes, so its bytes follow from the contents.
find "$dir" -exec touch -h -d "@$epoch" {} +
(cd "$out" && find "$name" | LC_ALL=C sort | TZ=UTC zip -X -D -q -@ "$name.zip")
echo "$dir"
echo "$out/$name.zip"
