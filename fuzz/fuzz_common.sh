# shellcheck shell=bash
# What fuzz/run_fuzz.sh and fuzz/campaign.sh share: the folders, the targets, the sanitizer options and
# libFuzzer flags of each, running targets a few at once, and the figures of a run read from its log.
# Sourced by both, not run.
# shellcheck disable=SC2034  # the sourcing scripts use these
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$here/build-fuzz
corpus=$here/fuzz/corpus

targets_all=(ptpip_packets packet_reader device_info object_info image_with_info transport_init transport_receive
             transport_events ssdp_reply description_xml description_blob port_from_url camera_text
             description_fetch liveview_stream reply_wait init_waits event_channel http_reply)

# A StartData may announce up to 4 GiB, which the transport allocates before the data comes. Under ASan
# such a block takes seconds, so allocations beyond 1 GiB fail instead: the null paths run too.
export_sanitizer_options() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=1024}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
}

# The reply wait allocates each announced data phase before its data comes: at up to 1 GiB a block, ASan's
# shadow of it costs more than the input. Beyond 64 MiB its allocations fail instead (the null path).
asan_for() {
  case $1 in
    reply_wait) echo "$ASAN_OPTIONS:max_allocation_size_mb=64" ;;
    *) echo "$ASAN_OPTIONS" ;;
  esac
}

flags_for() {
  case $1 in
    transport_* | reply_wait) echo "-timeout=20 -max_len=16384 -len_control=10 -malloc_limit_mb=4200 -rss_limit_mb=3072" ;;
    description_xml) echo "-timeout=10 -max_len=4097" ;;
    description_fetch) echo "-timeout=20 -max_len=6000" ;;
    ssdp_reply) echo "-timeout=10 -max_len=1024" ;;
    liveview_stream) echo "-timeout=10 -max_len=70000" ;;
    *) echo "-timeout=10 -max_len=8192" ;;
  esac
}

# run_each FUNCTION JOBS TARGET...: FUNCTION TARGET for each target, at most JOBS at once, until all end.
run_each() {
  local fn=$1 jobs=$2 running=0 t
  shift 2
  for t in "$@"; do
    "$fn" "$t" &
    running=$((running + 1))
    if [[ $running -ge $jobs ]]; then
      wait -n
      running=$((running - 1))
    fi
  done
  wait
}

# From a log of -print_final_stats: the inputs run and the average speed ("" when the run gave none).
log_execs() { awk '/stat::number_of_executed_units:/ {v=$2} END {print v}' "$1"; }
log_rate() { awk '/stat::average_exec_per_sec:/ {v=$2} END {print v}' "$1"; }

# The findings a target left in build-fuzz/artifacts/<target>/.
findings_of() { find "$build/artifacts/$1" -type f | wc -l; }
