#!/usr/bin/env bash
# The rig bed: N emulated cameras, each a tscam in a network namespace of its own with its own address,
# all on one bridge, and the adaptor's side in a namespace whose only adapters are loopback and its link
# to that bridge. Nothing is added to the machine's own namespace: every address, route and bridge port
# lives in the bed's namespaces, which are all called TAG-<something>.
#
#   rig_bed.sh up TAG N [--delay] [--loss PCT] [--tscam PATH] [-- TSCAM-OPTIONS...]
#       TAG is letters followed by the owner's process id (tsrig12345): `reap` removes beds whose owner
#       is gone. Camera k (1..N, N <= 250) is 10.77.0.(k+1) on the default ports, named "TS Camera k",
#       serial number k; the adaptor's side is 10.77.0.1. --delay puts each camera's link through
#       vde_switch and vde-wirefilter (a pair of switches and a filter per link, none shared): a one-way
#       delay of 10*(k-1)/(N-1) ms plus 0-2 ms of jitter, each way. --loss drops PCT % of the packets
#       each way in every camera (nftables).
#       Prints the adaptor side's namespace; TSTATE/cameras lists the camera addresses, one a line.
#   rig_bed.sh loss TAG PCT     changes the loss (0: none)
#   rig_bed.sh nice TAG N       gives every thread of every camera the nice value N (0..19); the threads
#                               they start later take it from them
#   rig_bed.sh exec TAG CMD...  runs CMD in the adaptor side's namespace
#   rig_bed.sh state TAG        prints the folder of the bed's files (cameras, tscam output, pids)
#   rig_bed.sh down TAG         stops every process of the bed and removes its namespaces
#   rig_bed.sh reap PREFIX      takes down beds PREFIX<pid> whose process is gone
# Needs root, iproute2, and for --delay and --loss vde-switch, vde-wirefilter and nftables.
set -uo pipefail

state_root=/run/tsrig

die() {
  echo "rig_bed: $*" >&2
  exit 1
}

check_tag() {
  [[ $1 =~ ^[a-z]+[0-9]+$ ]] || die "bad tag '$1' (letters, then the owner's process id)"
}

addr_of() { echo "10.77.0.$(($1 + 1))"; }

# Every namespace of the bed, from `ip netns list`.
namespaces_of() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$1-(h|b|c[0-9]+)$"
}

# Whether the process of a pid file is still one of the bed's: in one of its namespaces, or naming its
# folder (the link filters run outside). A bed left by a run that was killed holds pids that this busy
# machine may long since have given to other processes, which must never be signalled.
owned() { # tag dir pid
  local ns
  [[ $3 =~ ^[0-9]+$ && -d /proc/$3 ]] || return 1
  ns=$(ip netns identify "$3" 2>/dev/null)
  [[ $ns == "$1"-* ]] && return 0
  tr '\0' ' ' 2>/dev/null <"/proc/$3/cmdline" | grep -qF "$2/"
}

down() {
  local tag=$1 dir=$state_root/$1 pid f ns
  if [[ -d $dir ]]; then
    # Only the bed's own processes are signalled, and only those still running are waited for.
    for f in "$dir"/*.pid; do
      [[ -e $f ]] || continue
      owned "$tag" "$dir" "$(cat "$f" 2>/dev/null)" || rm -f "$f"
    done
    # The link filters first: a wirefilter whose switch has gone spins on its socket until it ends.
    for f in "$dir"/*-wf.pid "$dir"/*.pid; do
      [[ -e $f ]] || continue
      pid=$(cat "$f" 2>/dev/null)
      [[ $pid =~ ^[0-9]+$ ]] && kill -TERM "$pid" 2>/dev/null
    done
    # Bounded: what has not ended after 5 s is killed. A process that ended gives its pid back at once,
    # and on a busy machine that pid may belong to somebody else a moment later: each pid is checked to be
    # still the bed's before it is waited for or killed, and forgotten once it is not.
    for _ in $(seq 50); do
      local alive=0
      for f in "$dir"/*.pid; do
        [[ -e $f ]] || continue
        pid=$(cat "$f" 2>/dev/null)
        if kill -0 "$pid" 2>/dev/null && owned "$tag" "$dir" "$pid"; then alive=1; else rm -f "$f"; fi
      done
      ((alive)) || break
      sleep 0.1
    done
    for f in "$dir"/*.pid; do
      [[ -e $f ]] || continue
      pid=$(cat "$f" 2>/dev/null)
      owned "$tag" "$dir" "$pid" && kill -KILL "$pid" 2>/dev/null
    done
  fi
  for ns in $(namespaces_of "$tag"); do
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$dir"
}

set_loss() { # tag pct
  local tag=$1 pct=$2 dir=$state_root/$1 n k ns per
  [[ $pct =~ ^[0-9]+(\.[0-9]{1,2})?$ ]] || die "bad loss '$pct' (a percentage, up to two decimals)"
  n=$(cat "$dir/count" 2>/dev/null) || die "no bed $tag"
  # In hundredths of a percent: numgen draws 0..9999.
  per=$(awk -v p="$pct" 'BEGIN { printf "%d", p * 100 + 0.5 }')
  for k in $(seq "$n"); do
    ns=$tag-c$k
    ip netns exec "$ns" nft delete table inet tsrigloss 2>/dev/null
    ((per == 0)) && continue
    ip netns exec "$ns" nft -f - <<EOF || return 1
table inet tsrigloss {
  chain in { type filter hook input priority 0; policy accept; numgen random mod 10000 < $per drop; }
  chain out { type filter hook output priority 0; policy accept; numgen random mod 10000 < $per drop; }
}
EOF
  done
}

up() {
  local tag=$1 n=$2
  shift 2
  local delay=0 loss=0 tscam="" extra=()
  while [[ $# -gt 0 ]]; do
    case $1 in
      --delay) delay=1 ;;
      --loss) loss=${2:-}; shift ;;
      --tscam) tscam=${2:-}; shift ;;
      --) shift; extra=("$@"); break ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  [[ $n =~ ^[0-9]+$ ]] && ((n >= 1 && n <= 250)) || die "N must be 1..250"
  [[ -x $tscam ]] || die "tscam not found (--tscam PATH)"
  ((delay)) && { command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    die "--delay needs vde_switch and wirefilter (Debian's vde-switch, vde-wirefilter)"; }
  [[ $loss != 0 ]] && { command -v nft >/dev/null || die "--loss needs nft (Debian's nftables)"; }
  local dir=$state_root/$tag
  [[ -e $dir ]] && die "bed $tag exists"
  mkdir -p "$dir" || die "cannot make $dir"
  echo "$n" >"$dir/count"
  # Taken down again on every way out of a failed start.
  trap 'down "$tag"; exit 1' INT TERM
  if ! build "$tag" "$n" "$delay" "$tscam" "${extra[@]}"; then
    down "$tag"
    exit 1
  fi
  if [[ $loss != 0 ]] && ! set_loss "$tag" "$loss"; then
    down "$tag"
    die "cannot set the loss"
  fi
  trap - INT TERM
  echo "$tag-h"
}

# A forwarder woken by its packet should run at once, as hardware would: with the machine's default time
# slice of a few milliseconds, a waking forwarder may wait out the slice of whatever runs on its processor,
# which at a synchronized release added up to 5 ms to a link's delay. A 100 us slice (sched_setattr;
# Linux 6.12 and later use it to decide the wake-up) lets it in first. Where the kernel or the processor
# family has no such call, the forwarders keep the default.
short_slices() { # dir nice
  local nr f pid
  case $(uname -m) in
    x86_64) nr=314 ;;
    aarch64) nr=274 ;;
    *) return 0 ;;
  esac
  for f in "$1"/*-sw.pid "$1"/*-wf.pid; do
    pid=$(cat "$f" 2>/dev/null)
    [[ $pid =~ ^[0-9]+$ ]] || continue
    # struct sched_attr, first version: size, policy (normal), flags, nice, priority, runtime (the slice);
    # numbers, since perl passes a string argument by its address.
    perl -e 'syscall($ARGV[0] + 0, $ARGV[1] + 0, pack("LLQlLQQQ", 48, 0, 0, $ARGV[2], 0, 100000, 0, 0), 0)' \
      "$nr" "$pid" "$2"
  done
  return 0
}

# The cameras of a real rig have processors of their own. Here they share the machine with the host,
# and the picture each makes after a synchronized release takes the processors just when the host's last
# release threads wake: behind the host (nice 19), they use only what it leaves, as their own would.
set_nice() { # tag n
  local tag=$1 value=$2 dir=$state_root/$1 f pid task
  [[ $value =~ ^[0-9]+$ ]] && ((value <= 19)) || die "bad nice value '$value' (0..19)"
  [[ -d $dir ]] || die "no bed $tag"
  for f in "$dir"/c*.pid; do
    [[ $f == *-* ]] && continue # the link filters' pid files
    pid=$(cat "$f" 2>/dev/null)
    owned "$tag" "$dir" "$pid" || continue
    for task in /proc/"$pid"/task/*; do
      renice -n "$value" -p "${task##*/}" >/dev/null 2>&1
    done
  done
  return 0
}

# A daemonized vde_switch makes its tap after it has returned: wait for it, bounded at 5 s.
wait_link() { # ns dev
  local _
  for _ in $(seq 100); do
    ip -n "$1" link show "$2" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

build() { # tag n delay tscam extra...
  local tag=$1 n=$2 delay=$3 tscam=$4
  shift 4
  local dir=$state_root/$tag host=$tag-h br=$tag-b k ns batch=$dir/links.ip
  {
    echo "netns add $host"
    echo "netns add $br"
    for k in $(seq "$n"); do echo "netns add $tag-c$k"; done
  } | ip -batch - || { echo "rig_bed: cannot add namespaces" >&2; return 1; }
  {
    echo "link set lo up"
    echo "link add br0 type bridge mcast_snooping 0"
    echo "link set br0 up"
    echo "link add h0 type veth peer name eth0 netns $host"
    echo "link set h0 master br0"
    echo "link set h0 up"
    for k in $(seq "$n"); do
      if ((!delay)); then
        echo "link add c$k type veth peer name eth0 netns $tag-c$k"
        echo "link set c$k master br0"
        echo "link set c$k up"
      fi
    done
  } >"$batch"
  ip -n "$br" -batch "$batch" || { echo "rig_bed: cannot link the bed" >&2; return 1; }
  printf '%s\n' "link set lo up" "addr add 10.77.0.1/24 dev eth0" "link set eth0 up" \
    "route add 224.0.0.0/4 dev eth0" | ip -n "$host" -batch - || return 1
  if ((delay)); then
    # Each camera's link is a path of its own: a VDE switch whose tap is a port of the bridge, the
    # wirefilter, and the camera's switch with its tap eth0. One switch shared by every link would
    # forward each packet of all cameras in turn, and its queue at a synchronized release would add tens
    # of milliseconds that no real link has.
    # The links stand for network hardware, whose delay no load of this machine changes: their
    # forwarders run ahead of the machine's ordinary work (a lower nice value, which root may take).
    local ahead_nice=-10
    local ahead=(nice -n "$ahead_nice")
    for k in $(seq "$n"); do
      ns=$tag-c$k
      ip netns exec "$br" "${ahead[@]}" vde_switch -s "$dir/b$k.sw" -t "up$k" -d -p "$dir/b$k-sw.pid" \
        </dev/null >/dev/null 2>&1 || { echo "rig_bed: vde_switch of camera $k's link failed" >&2; return 1; }
      wait_link "$br" "up$k" || { echo "rig_bed: vde_switch made no up$k" >&2; return 1; }
      ip -n "$br" link set "up$k" master br0 && ip -n "$br" link set "up$k" up || return 1
      ip netns exec "$ns" "${ahead[@]}" vde_switch -s "$dir/c$k.sw" -t eth0 -d -p "$dir/c$k-sw.pid" \
        </dev/null >/dev/null 2>&1 || { echo "rig_bed: vde_switch of camera $k failed" >&2; return 1; }
      wait_link "$ns" eth0 || { echo "rig_bed: vde_switch of camera $k made no eth0" >&2; return 1; }
      local base=$((n > 1 ? 10000 * (k - 1) / (n - 1) : 0))  # microseconds
      local ms
      ms=$(awk -v b="$base" 'BEGIN { printf "%.3f", b / 1000 + 1 }')
      "${ahead[@]}" wirefilter -v "$dir/c$k.sw:$dir/b$k.sw" -d "${ms}+1U" --daemon \
        --pidfile "$dir/c$k-wf.pid" </dev/null >/dev/null 2>&1 ||
        { echo "rig_bed: wirefilter of camera $k failed" >&2; return 1; }
    done
    short_slices "$dir" "$ahead_nice"
  fi
  for k in $(seq "$n"); do
    printf '%s\n' "link set lo up" "addr add $(addr_of "$k")/24 dev eth0" "link set eth0 up" \
      "route add 224.0.0.0/4 dev eth0" | ip -n "$tag-c$k" -batch - ||
      { echo "rig_bed: cannot give camera $k its address" >&2; return 1; }
  done
  : >"$dir/cameras"
  for k in $(seq "$n"); do
    local a
    a=$(addr_of "$k")
    echo "$a" >>"$dir/cameras"
    ip netns exec "$tag-c$k" "$tscam" --address "$a" --port 15740 --description-port 64321 \
      --liveview-port 8080 --name "TS Camera $k" --serial "$(printf '%032d' "$k")" "$@" \
      </dev/null >"$dir/c$k.out" 2>&1 &
    echo $! >"$dir/c$k.pid"
  done
  # Every camera says where it listens, or the start fails; bounded at 60 s in all.
  local deadline=$((SECONDS + 60))
  for k in $(seq "$n"); do
    until grep -q "reach it with" "$dir/c$k.out" 2>/dev/null; do
      if ! kill -0 "$(cat "$dir/c$k.pid")" 2>/dev/null || ((SECONDS > deadline)); then
        echo "rig_bed: camera $k did not start: $(head -c 300 "$dir/c$k.out")" >&2
        return 1
      fi
      sleep 0.05
    done
  done
  return 0
}

[[ $(id -u) -eq 0 ]] || die "needs root"
verb=${1:-}
[[ $# -gt 0 ]] && shift
case $verb in
  up)
    [[ $# -ge 2 ]] || die "usage: up TAG N [options]"
    check_tag "$1"
    up "$@"
    ;;
  loss)
    [[ $# -eq 2 ]] || die "usage: loss TAG PCT"
    check_tag "$1"
    set_loss "$1" "$2"
    ;;
  nice)
    [[ $# -eq 2 ]] || die "usage: nice TAG N"
    check_tag "$1"
    set_nice "$1" "$2"
    ;;
  exec)
    [[ $# -ge 2 ]] || die "usage: exec TAG CMD..."
    check_tag "$1"
    tag=$1
    shift
    exec ip netns exec "$tag-h" "$@"
    ;;
  state)
    check_tag "${1:-}"
    echo "$state_root/$1"
    ;;
  down)
    check_tag "${1:-}"
    down "$1"
    ;;
  reap)
    [[ ${1:-} =~ ^[a-z]+$ ]] || die "usage: reap PREFIX (letters)"
    prefix=$1
    tags=$( (ls "$state_root" 2>/dev/null; ip netns list 2>/dev/null | awk '{print $1}' | sed 's/-.*//') |
      grep -E "^$prefix[0-9]+$" | sort -u)
    for tag in $tags; do
      pid=${tag#"$prefix"}
      kill -0 "$pid" 2>/dev/null || down "$tag"
    done
    ;;
  *)
    die "usage: rig_bed.sh up|loss|nice|exec|state|down|reap ..."
    ;;
esac
