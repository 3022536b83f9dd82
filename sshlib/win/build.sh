#!/usr/bin/env bash
# Builds the Windows SSH library file, TsAdapter\libssh2.dll: libssh2 with the OpenSSL backend from
# Debian's own source packages, cross-built with mingw-w64, libcrypto linked in statically (so no second
# DLL ships and only system DLLs are imported), plus our extra channel read from sshlib/libssh2_cbm.c
# (exports.def names it, whatever its declaration says). When no OpenSSL source can be had it uses
# mbedTLS instead (Debian's mbedtls source, ECDSA and ECDH on, thread-safe through winpthreads linked
# in); libssh2's WinCNG backend has neither ECDSA nor ECDH, so it cannot speak the session's algorithms.
#
#   sshlib/win/build.sh OUTDIR      writes OUTDIR/TsAdapter/libssh2.dll
#   TS_SSHLIB_CRYPTO=mbedtls        builds with mbedTLS whether or not OpenSSL can be had (for its tests)
#
# Fetched sources and builds stay under build-win/sshlib/ (never in the repository), one folder per source
# version, so a fresh clone builds once and later runs copy the cached file. JOBS sets the parallel jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: sshlib/win/build.sh OUTDIR}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cache=$root/build-win/sshlib
cross=x86_64-w64-mingw32
cbm=$root/sshlib/libssh2_cbm.c

say() { echo "sshlib/win: $*"; }
die() { echo "sshlib/win: $*" >&2; exit 1; }

command -v "$cross-gcc" >/dev/null || die "the cross compiler $cross-gcc is missing (./run dll installs it)"
for tool in perl make patch tar xz sha256sum apt-get apt-cache dpkg; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

# --- source lines -----------------------------------------------------------------------------------
# apt-get source needs deb-src entries; when the system has none, add them for the suites of its own
# release, copied from its binary entries (same addresses, components and keys).
has_src_lines() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -r $f ]] || continue
    grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' "$f" && return 0
  done
  return 1
}

add_src_lines() {
  local codename list=()
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $codename ]] || die "cannot tell this system's release, so no deb-src lines can be added"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -r $f ]] && list+=("$f")
  done
  local target=/etc/apt/sources.list.d/ts-ptp-ip-src.sources
  [[ $(id -u) -eq 0 ]] || die "no deb-src lines in the apt sources; as root this script adds them"
  awk -v codename="$codename" -f "$here/src_lines.awk" "${list[@]}" >"$target.new"
  [[ -s $target.new ]] || { rm -f "$target.new"; die "no binary entries for $codename to copy deb-src lines from"; }
  mv "$target.new" "$target"
  say "added deb-src lines in $target"
}

apt_update() {
  [[ $(id -u) -eq 0 ]] || die "the source lists are missing; run apt-get update as root"
  apt-get update -qq -o DPkg::Lock::Timeout=600 || die "apt-get update failed"
}

if ! has_src_lines; then
  add_src_lines
  apt_update
fi

# --- fetching ---------------------------------------------------------------------------------------
# Versions of a source package, newest first (the security archive carries the newest).
versions_of() {
  local pkg=$1 v sorted=() i
  while read -r v; do
    i=${#sorted[@]}
    sorted+=("$v")
    while ((i > 0)) && dpkg --compare-versions "${sorted[i-1]}" lt "$v"; do
      sorted[i]=${sorted[i-1]}; sorted[i-1]=$v; i=$((i - 1))
    done
  done < <(apt-cache showsrc "$pkg" 2>/dev/null |
           awk -v p="$pkg" '/^Package: /{cur=$2} /^Version: /{if (cur==p) print $2}' | sort -u)
  ((${#sorted[@]})) && printf '%s\n' "${sorted[@]}"
}

# The files of one source version with their SHA-256, from the signed source index: "sum size name".
files_of() {
  apt-cache showsrc "$1" 2>/dev/null | awk -v p="$1" -v v="$2" '
    /^Package: /{cur=$2} /^Version: /{ver=$2}
    /^[^ ]/{insum=($1=="Checksums-Sha256:")}
    /^ / && insum && cur==p && ver==v {print $1, $2, $3}' | sort -u
}

# Fetches one version into build-win/sshlib/src/PKG_VERSION and checks every file against the index.
# The .dsc (and the upstream signature) may be missing: for the newest security versions the archive
# serves the tarballs without them, and the tarballs with Debian's patch series are all we need.
fetch_version() {
  local pkg=$1 ver=$2 dir="$cache/src/${pkg}_$2" sum size name missing=()
  [[ -f $dir/.verified ]] && return 0
  rm -rf "$dir.part"; mkdir -p "$dir.part"
  (cd "$dir.part" && apt-get source --download-only -qq "$pkg=$ver" >apt.log 2>&1) || true
  local have_orig=0 have_debian=0
  while read -r sum size name; do
    [[ -n $name ]] || continue
    if [[ -f $dir.part/$name ]]; then
      [[ $(sha256sum <"$dir.part/$name" | cut -d' ' -f1) == "$sum" ]] || die "$name does not match its checksum"
      [[ $name == *.orig.tar.* && $name != *.asc ]] && have_orig=1
      [[ $name == *.debian.tar.* ]] && have_debian=1
    else
      missing+=("$name")
    fi
  done < <(files_of "$pkg" "$ver")
  if ((have_orig == 0 || have_debian == 0)); then
    say "$pkg $ver cannot be had (not served: ${missing[*]:-its files})"
    rm -rf "$dir.part"
    return 1
  fi
  ((${#missing[@]})) && say "$pkg $ver: ${missing[*]} not served; put together from its tarballs"
  rm -f "$dir.part/apt.log"; touch "$dir.part/.verified"
  rm -rf "$dir"; mv "$dir.part" "$dir"
}

# Picks the newest version that can be fetched; prints it.
pick_version() {
  local pkg=$1 vers v
  vers=$(versions_of "$pkg")
  if [[ -z $vers ]]; then
    apt_update
    vers=$(versions_of "$pkg")
  fi
  [[ -n $vers ]] || die "no source package $pkg is known to apt"
  for v in $vers; do
    if fetch_version "$pkg" "$v" >&2; then echo "$v"; return 0; fi
  done
  die "no version of the source package $pkg can be had"
}

# Unpacks a fetched version into DEST: upstream tarball, debian/ on top, Debian's patch series applied.
unpack() {
  local pkg=$1 ver=$2 dest=$3 dir="$cache/src/${1}_$2" orig deb p opt
  rm -rf "$dest"; mkdir -p "$dest"
  orig=$(ls "$dir"/*.orig.tar.* | grep -v '\.asc$' | head -1)
  deb=$(ls "$dir"/*.debian.tar.* | head -1)
  tar -xf "$orig" -C "$dest" --strip-components=1
  tar -xf "$deb" -C "$dest"
  if [[ -f $dest/debian/patches/series ]]; then
    while read -r p opt; do
      [[ -z $p || $p == \#* ]] && continue
      patch -d "$dest" ${opt:--p1} -s -N --no-backup-if-mismatch -i "debian/patches/$p" >/dev/null ||
        die "$pkg $ver: Debian's patch $p does not apply"
    done <"$dest/debian/patches/series"
  fi
}

mkdir -p "$cache/src"
ssh_ver=$(pick_version libssh2)
crypto=${TS_SSHLIB_CRYPTO:-openssl}
[[ $crypto == openssl || $crypto == mbedtls ]] || die "TS_SSHLIB_CRYPTO is openssl or mbedtls, not $crypto"
if [[ $crypto == openssl ]] && ! ssl_ver=$(pick_version openssl); then
  say "no OpenSSL source can be had; building with mbedTLS instead"
  crypto=mbedtls
fi
if [[ $crypto == openssl ]]; then
  say "libssh2 $ssh_ver, openssl $ssl_ver (Debian source packages)"
else
  mbed_ver=$(pick_version mbedtls)
  say "libssh2 $ssh_ver, mbedtls $mbed_ver (Debian source packages)"
fi

if [[ $crypto == openssl ]]; then
  # --- OpenSSL's libcrypto --------------------------------------------------------------------------
  # DSO support stays on: with no-dso, libcrypto registers an exit handler that points into the DLL
  # holding it, and a process that unloads our library crashes at exit; with DSO support OpenSSL pins
  # that DLL.
  ssl_opts=(mingw64 no-shared no-tests "--cross-compile-prefix=$cross-")
  ssl_key=$(printf '%s\n' "$ssl_ver" "${ssl_opts[*]}" "$($cross-gcc -dumpfullversion)" | sha256sum | cut -c1-12)
  ssl_dir=$cache/openssl-${ssl_ver//[^A-Za-z0-9.+-]/_}-$ssl_key
  if [[ ! -f $ssl_dir/.built ]]; then
    say "building libcrypto $ssl_ver ($jobs jobs)"
    start=$SECONDS
    unpack openssl "$ssl_ver" "$ssl_dir"
    (cd "$ssl_dir" && ./Configure "${ssl_opts[@]}" >configure.log 2>&1) || die "OpenSSL's Configure failed: see $ssl_dir/configure.log"
    (cd "$ssl_dir" && make -j "$jobs" build_generated >make.log 2>&1 && make -j "$jobs" libcrypto.a >>make.log 2>&1) ||
      die "libcrypto did not build: see $ssl_dir/make.log"
    touch "$ssl_dir/.built"
    say "libcrypto built in $((SECONDS - start)) s"
  fi
  crypto_key=openssl-$ssl_key
  crypto_flags=(-DLIBSSH2_OPENSSL -DHAVE_EVP_AES_128_CTR -I"$ssl_dir/include")
  crypto_src=openssl.c
  crypto_libs=("$ssl_dir/libcrypto.a")
else
  # --- mbedTLS's libmbedcrypto ----------------------------------------------------------------------
  # Threading on: libssh2 keeps one random generator for all its sessions, and every packet it sends
  # takes padding from it, so cameras served from several threads would race on it without the lock.
  mbed_settings=(MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD)
  mbed_key=$(printf '%s\n' "$mbed_ver" "${mbed_settings[*]}" "$($cross-gcc -dumpfullversion)" | sha256sum | cut -c1-12)
  mbed_dir=$cache/mbedtls-${mbed_ver//[^A-Za-z0-9.+-]/_}-$mbed_key
  if [[ ! -f $mbed_dir/.built ]]; then
    say "building libmbedcrypto $mbed_ver ($jobs jobs)"
    start=$SECONDS
    unpack mbedtls "$mbed_ver" "$mbed_dir"
    config=$mbed_dir/include/mbedtls/config.h
    for setting in "${mbed_settings[@]}"; do
      sed -i "s|^//#define $setting\$|#define $setting|" "$config"
    done
    for needed in "${mbed_settings[@]}" MBEDTLS_ECDSA_C MBEDTLS_ECDH_C MBEDTLS_CIPHER_MODE_CTR; do
      grep -q "^#define $needed\$" "$config" || die "mbedTLS $mbed_ver cannot be set up with $needed"
    done
    make -C "$mbed_dir/library" -j "$jobs" CC="$cross-gcc" AR="$cross-ar" WINDOWS_BUILD=1 CFLAGS=-O2 libmbedcrypto.a \
      >"$mbed_dir/make.log" 2>&1 || die "libmbedcrypto did not build: see $mbed_dir/make.log"
    touch "$mbed_dir/.built"
    say "libmbedcrypto built in $((SECONDS - start)) s"
  fi
  crypto_key=mbedtls-$mbed_key
  crypto_flags=(-DLIBSSH2_MBEDTLS -I"$mbed_dir/include")
  crypto_src=mbedtls.c
  crypto_libs=("$mbed_dir/library/libmbedcrypto.a" -Wl,-Bstatic -lwinpthread -Wl,-Bdynamic)
fi

# --- libssh2 ----------------------------------------------------------------------------------------
[[ -f $cbm ]] || die "sshlib/libssh2_cbm.c is missing"
ssh_key=$(cat "$0" "$here/exports.def" "$here/check_dll.sh" "$cbm" | sha256sum | cut -c1-12)
ssh_dir=$cache/libssh2-${ssh_ver//[^A-Za-z0-9.+-]/_}-$crypto_key-$ssh_key
if [[ ! -f $ssh_dir/libssh2.dll ]]; then
  say "building libssh2 $ssh_ver"
  start=$SECONDS
  unpack libssh2 "$ssh_ver" "$ssh_dir/src"
  s=$ssh_dir/src
  # With LIBSSH2_API dllexport the export table holds the public interface (and, through exports.def, our
  # extra entry point) and nothing of libcrypto; without any dllexport the linker would export everything.
  cflags=(-O2 -Wno-deprecated-declarations "${crypto_flags[@]}"
          "-DLIBSSH2_API=__declspec(dllexport)" -I"$s/include" -I"$s/win32" -I"$s/src")
  srcs=$(sed -n '/^CSOURCES/,/^$/p' "$s/Makefile.inc" | tr -d '\\' | sed "s/^CSOURCES *=//; s/\\\$(CRYPTO_CSOURCES)/$crypto_src/" | tr -s ' \n' '\n' | grep '\.c$')
  mkdir -p "$ssh_dir/obj"
  printf '%s\n' $srcs | xargs -P "$jobs" -I{} "$cross-gcc" "${cflags[@]}" -c "$s/src/{}" -o "$ssh_dir/obj/{}.o" \
    2>"$ssh_dir/compile.log" || { cat "$ssh_dir/compile.log" >&2; die "libssh2 did not compile"; }
  objs=("$ssh_dir"/obj/*.o)
  "$cross-gcc" "${cflags[@]}" -c "$cbm" -o "$ssh_dir/libssh2_cbm.o" || die "sshlib/libssh2_cbm.c did not compile"
  objs+=("$ssh_dir/libssh2_cbm.o")
  "$cross-gcc" -shared -s -o "$ssh_dir/libssh2.dll.part" "${objs[@]}" "$here/exports.def" "${crypto_libs[@]}" \
    -static-libgcc -lws2_32 -lcrypt32 -luser32 -ladvapi32 || die "libssh2.dll did not link"
  "$here/check_dll.sh" "$ssh_dir/libssh2.dll.part" >"$ssh_dir/check.log" ||
    { cat "$ssh_dir/check.log" >&2; die "libssh2.dll does not export or import what it must"; }
  mv "$ssh_dir/libssh2.dll.part" "$ssh_dir/libssh2.dll"
  rm -rf "$ssh_dir/src" "$ssh_dir/obj"
  say "libssh2 built in $((SECONDS - start)) s"
fi

mkdir -p "$out/TsAdapter"
cp "$ssh_dir/libssh2.dll" "$out/TsAdapter/libssh2.dll"
say "$out/TsAdapter/libssh2.dll"
