#!/usr/bin/env bash
# The Debian packages on a fresh Debian 12 (debootstrap's minbase):
#   packaging/deb_install_check.sh DEB_DIR [TREE]     (root; default TREE: build-debtree/root)
# Makes a fresh tree, installs ts-ptp-ip, tsptp and tscam there with apt-get (which brings what they
# depend on from Debian's archive), then runs the installed tscam and `tsptp info` against it, in a
# network namespace of its own, with the installed files only.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/.." && pwd)
debs=$(cd "${1:?usage: packaging/deb_install_check.sh DEB_DIR [TREE]}" && pwd)
tree=${2:-$root_dir/build-debtree/root}
[[ $(id -u) -eq 0 ]] || { echo "run as root" >&2; exit 1; }
rm -rf "$tree"
mkdir -p "$(dirname "$tree")"
debootstrap --variant=minbase bookworm "$tree" http://deb.debian.org/debian >"$(dirname "$tree")/debootstrap.log" 2>&1
mkdir -p "$tree/debs"
cp "$debs"/ts-ptp-ip_*.deb "$debs"/tsptp_*.deb "$debs"/tscam_*.deb "$tree/debs/"
mount -t proc proc "$tree/proc"
trap 'umount "$tree/proc" 2>/dev/null || true' EXIT
chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  /bin/bash -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends /debs/*.deb >/dev/null &&
                dpkg -l ts-ptp-ip tsptp tscam | tail -3'
umount "$tree/proc"
trap - EXIT
cat >"$tree/check.sh" <<'INNER'
tscam >/tmp/tscam.out 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "reach it with" /tmp/tscam.out && break; sleep 0.05; done
line=$(grep -o "tsptp info [^ ]* --ptp-port [0-9]*" /tmp/tscam.out)
echo "\$ $line"
$line
rc=$?
kill $pid
exit $rc
INNER
unshare --net --mount --fork /bin/bash -c 'ip link set lo up && mount --make-rprivate / &&
  mount -t proc proc "$1/proc" && chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  /bin/bash /check.sh' _ "$tree"
