#!/usr/bin/env bash
# The Debian packages, from an installed build:
#   packaging/deb.sh BUILD_DIR OUTDIR
# ts-ptp-ip: the adaptor with TsAdapter/libssh2.so beside it, the headers, the CMake package and the
# pkg-config file; tsptp: the command-line host; tscam: the emulated camera. Dependencies come from
# dpkg-shlibdeps; tsptp needs the adaptor of its own version. Times come from SOURCE_DATE_EPOCH (the
# last commit's time when unset), so the same build gives the same packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: packaging/deb.sh BUILD_DIR OUTDIR}" && pwd)
out=${2:?usage: packaging/deb.sh BUILD_DIR OUTDIR}
die() { echo "deb: $*" >&2; exit 1; }

version=$(sed -n 's/^project(Ts_PTP_IP VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || die "no project version in CMakeLists.txt"
# The last commit's time; in an exported tree without git, the time its files carry (git archive gives
# every file the commit's time).
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$root/CMakeLists.txt")}
arch=$(dpkg --print-architecture)
maintainer="Tessera Systems <packages@tessera.example.com>"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# package  components  section  summary  description
packages=(
  "ts-ptp-ip|adaptor dev|libs|camera connection adaptor over PTP/IP|The adaptor a camera-control host loads at run time to reach cameras over IP networks: discovery (SSDP and the cameras' description documents), PTP/IP connections directly or through an SSH tunnel, camera events and HTTP live view. It lives in a private folder with its SSH library beside it; hosts find it through the CMake package Ts_PTP_IP or pkg-config's ts-ptp-ip, which also give the headers."
  "tsptp|tools|utils|command-line host for cameras reached over PTP/IP|tsptp drives cameras through the adaptor: discover and describe them, read device information, list and download pictures, take pictures (on many cameras at once), change settings, follow events and live view, and tether: download every new picture as it is taken."
  "tscam|camera|utils|emulated PTP/IP camera for tests and demonstrations|tscam speaks the protocols of a network camera on real sockets: PTP/IP, its description documents over HTTP, SSDP, HTTP live view and SSH. It serves files of a folder as pictures and can inject faults. Off loopback its SSH server starts only with a password of the user's own in TSCAM_SSH_PASSWORD."
)

strip_elf() { # dir
  local f
  while IFS= read -r -d '' f; do
    if [[ $(head -c 4 "$f" | od -An -c | tr -d ' ') == 177ELF ]]; then
      strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
    fi
  done < <(find "$1" -type f -print0)
}

for entry in "${packages[@]}"; do
  IFS='|' read -r pkg components section summary description <<<"$entry"
  stage=$work/$pkg
  for c in $components; do
    DESTDIR=$stage cmake --install "$build" --prefix /usr --component "$c" >/dev/null
  done
  [[ -d $stage/usr ]] || die "nothing installed for $pkg"
  strip_elf "$stage"
  find "$stage" -type d -exec chmod 0755 {} +
  find "$stage" -type f -name '*.so' -exec chmod 0644 {} +
  find "$stage" -type f \( -name '*.h' -o -name '*.cmake' -o -name '*.pc' \) -exec chmod 0644 {} +
  # Manual pages go compressed, as Debian keeps them.
  if [[ -d $stage/usr/share/man ]]; then
    find "$stage/usr/share/man" -type f -name '*.[0-9]' -exec chmod 0644 {} + -exec gzip -9n {} +
  fi
  if [[ -d $stage/usr/share/bash-completion ]]; then
    find "$stage/usr/share/bash-completion" -type f -exec chmod 0644 {} +
  fi

  doc=$stage/usr/share/doc/$pkg
  mkdir -p "$doc"
  cat >"$doc/copyright" <<COPY
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Ts_PTP_IP
Source: the Ts_PTP_IP source tree

Files: *
Copyright: 2026-2027 Tessera Systems
License: proprietary
 All rights reserved by Tessera Systems. The libraries this package
 depends on keep their own licences, installed with their own packages.
COPY
  printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' "$pkg" "$version" "$version" \
    "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")" | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$doc/copyright" "$doc/changelog.gz"

  # Shared-library dependencies of every ELF file, as dpkg-shlibdeps finds them.
  mkdir -p "$work/shlibs-$pkg/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" >"$work/shlibs-$pkg/debian/control"
  elves=()
  while IFS= read -r -d '' f; do
    [[ $(head -c 4 "$f" | od -An -c | tr -d ' ') == 177ELF ]] && elves+=("-e$f")
  done < <(find "$stage" -type f -print0)
  depends=
  if [[ ${#elves[@]} -gt 0 ]]; then
    # The adaptor's SSH library resolves libssh2's entry points through the system library.
    depends=$(cd "$work/shlibs-$pkg" && dpkg-shlibdeps -O --ignore-missing-info "${elves[@]}" 2>/dev/null |
              sed -n 's/^shlibs:Depends=//p')
  fi
  [[ $pkg == tsptp ]] && depends="ts-ptp-ip (= $version)${depends:+, $depends}"

  mkdir -p "$stage/DEBIAN"
  {
    echo "Package: $pkg"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
    [[ -n $depends ]] && echo "Depends: $depends"
    echo "Section: $section"
    echo "Priority: optional"
    echo "Description: $summary"
    fold -s -w 72 <<<"$description" | sed 's/ *$//; s/^/ /'
  } >"$stage/DEBIAN/control"
  (cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/${pkg}_${version}_${arch}.deb" >/dev/null
  echo "$out/${pkg}_${version}_${arch}.deb"
done
