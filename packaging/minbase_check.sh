#!/usr/bin/env bash
# The README's two commands on a minimal Debian 12 (debootstrap's minbase, as container images are):
#   packaging/minbase_check.sh [TREE]        (root; default TREE: build-minbase/root)
# Makes the tree (once), copies the committed sources into it, then runs `./run demo` and `./run test`
# chrooted, in a network and mount namespace of its own: / is a mount point, loopback and one veth
# network card are its only adapters, and the
# tree reaches nothing but Debian's archive, through an HTTP proxy on its own loopback that a Unix socket
# carries out to deb.debian.org. Nothing is installed into the tree beforehand: the two commands install
# what they need. The times of both go to TREE/../times.txt.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-$root_dir/build-minbase/root}
mirror=http://deb.debian.org/debian
[[ $(id -u) -eq 0 ]] || { echo "run as root" >&2; exit 1; }
for c in debootstrap socat unshare; do command -v "$c" >/dev/null || { echo "needs $c" >&2; exit 1; }; done
mkdir -p "$(dirname "$tree")"
if [[ ! -x $tree/usr/bin/apt-get ]]; then
  debootstrap --variant=minbase bookworm "$tree" "$mirror" >"$(dirname "$tree")/debootstrap.log" 2>&1
fi
rm -rf "$tree/src"
mkdir -p "$tree/src"
git -C "$root_dir" archive HEAD | tar -x -C "$tree/src"
echo 'Acquire::http::Proxy "http://127.0.0.1:3142";' >"$tree/etc/apt/apt.conf.d/01via-loopback"

sock=$(dirname "$tree")/archive.sock
rm -f "$sock"
socat "UNIX-LISTEN:$sock,fork" TCP:deb.debian.org:80 &
outer=$!
trap 'kill $outer 2>/dev/null' EXIT
times=$(dirname "$tree")/times.txt

unshare --net --mount --fork bash -s "$tree" "$sock" "$times" <<'INNER'
set -euo pipefail
tree=$1 sock=$2 times=$3
ip link set lo up
# A network card as every machine has one (Windows lists no loopback adapter): a veth pair with both
# ends in this namespace, one of them holding an address of this namespace only.
ip link add ts0 type veth peer name ts1
ip addr add 10.254.0.1/24 dev ts0
ip link set ts1 up
ip link set ts0 up
socat TCP-LISTEN:3142,bind=127.0.0.1,fork,reuseaddr "UNIX-CONNECT:$sock" &
mount --make-rprivate /
mount --bind "$tree" "$tree"
mount -t proc proc "$tree/proc"
mount -t sysfs sys "$tree/sys"
mount --rbind /dev "$tree/dev"
mount -t tmpfs tmpfs "$tree/tmp"
mount -t tmpfs tmpfs "$tree/run"
: >"$times"
for cmd in demo test; do
  start=$SECONDS
  if chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
      /bin/bash -c "cd /src && ./run $cmd"; then
    echo "./run $cmd: passed in $((SECONDS - start)) s" | tee -a "$times"
  else
    echo "./run $cmd: FAILED after $((SECONDS - start)) s" | tee -a "$times"
    exit 1
  fi
done
INNER
