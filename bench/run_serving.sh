#!/usr/bin/env bash
# Serving benchmark: bench/loadgen against the real server (build/vellaro) on
# loopback, beside two floors measured in the same run: loadgen's floor server for
# small answers (accept, read the line, write a fixed answer, close) and its
# sendfile server for the 100 MiB file. The servers run pinned to two cores, the
# load generator on others. Prints one table; every row is given as a share of the
# floor of its kind, and its p99 against the floor's.
#
#   bench/run_serving.sh
#
# Environment: BUILD (build folder, default build), SERVER_CPUS (default 2,3),
# LOAD_CPUS (default 4-7), BEFORE (another vellaro binary: its rows are measured
# too, side by side, for a before/after comparison; AFTER_FIRST=1 measures this
# build first), BENCH_DIR (where the server's
# folder, and so its audit file, is made; default /tmp: /dev/shm takes the disk's
# write-through time out of the figures).
#
# The audit's own figures come first: this disk's O_DSYNC append latency L (the
# median of 500 appends in the server's folder), and the bound of the default
# audit with 8 clients, 8 / (R0 + 2L), R0 being one audit-off request cycle at
# one client: each transaction waits for its A record, and for its C record
# before its thread takes the next. The default-audit and LAZYCLOSE rows (the
# latter when the binary knows the word) are printed beside it. QUICK=1 measures
# only the rows these figures need.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
root=$PWD
build=${BUILD:-build}
[ -x "$build/vellaro" ] && [ -x "$build/bench/loadgen" ] || scripts/build "$build" >/dev/null
loadgen="$root/$build/bench/loadgen"
server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-4-7}

work=$(mktemp -d "${BENCH_DIR:-/tmp}/vlbench-XXXXXX")
pids=()
server=""
cleanup() {
  for pid in "${pids[@]}" $server; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

printf 'hello\r\n' > "$work/seven.txt"
# 4096 bytes of text: 64 lines of 62 characters and CR LF.
for i in $(seq 1 64); do printf '%-62s\r\n' "line $i of the four-kilobyte text file"; done > "$work/text4k.txt"
head -c $((100 << 20)) /dev/urandom > "$work/big.bin"

rows="$work/rows.tsv"   # reference kind, then loadgen's tab-separated row
: > "$rows"

# load REFERENCE PORT PID LABEL CLIENTS REQUESTS SELECTOR [loadgen options]
load() {
  local ref=$1 port=$2 pid=$3 label=$4 clients=$5 requests=$6 selector=$7
  shift 7
  local pidopt=()
  [ "$pid" != 0 ] && pidopt=(--pid "$pid")
  printf '%s\t' "$ref" >> "$rows"
  taskset -c "$load_cpus" "$loadgen" --tsv --port "$port" "${pidopt[@]}" --label "$label" --clients "$clients" \
    --requests "$requests" --selector "$selector" --seconds 20 "$@" >> "$rows"
  tail -n 1 "$rows" | cut -f 2,3,7,10 | tr '\t' ' ' >&2
}

# Starts a reference server (loadgen --serve-...) pinned to the server cores; sets $ref_port.
start_reference() {
  bench_start_reference taskset -c "$server_cpus" "$loadgen" "$@"
  pids+=("$reference")
  ref_port=$reference_port
}

# start_server BINARY AUDITFLAGS [OPTION...]: the real server, pinned, in $work;
# sets $server and $port.
start_server() {
  port=$("$loadgen" --free-port)
  cat > "$work/vlfilter.$port" <<'REXX'
parse arg , selector
select
  when selector == 'small' then return 'FILE NAME seven.txt'
  when selector == 'text' then return 'FILE NAME text4k.txt'
  when selector == 'big' then return 'FILE BINARY NAME big.bin'
  otherwise return 'STRING unknown'
end
REXX
  rm -f "$work/vlaudit.$port"
  bench_start_vellaro "$work" "$port" "$2" 10 /dev/null taskset -c "$server_cpus" "$1" "${@:3}"
  taskset -c "$load_cpus" "$loadgen" --port "$port" --selector small --clients 2 --requests 400 >/dev/null
}

stop_server() {
  kill -TERM "$server"
  wait "$server" || true
  server=""
}

echo "$(nproc) cores, $(date -u +%Y-%m-%d), $(uname -sr); servers on CPUs $server_cpus, load on $load_cpus;" \
  "folder on $(df --output=fstype "$work" | tail -1)" >&2

start_reference --serve-floor
load floor8 "$ref_port" 0 "floor" 8 40000 small
load floor1 "$ref_port" 0 "floor" 1 10000 small
quick=${QUICK:-0}
# full LOAD-ARGUMENTS...: a row that QUICK=1 leaves out.
full() { [ "$quick" = 1 ] || load "$@"; }
full floor8 "$ref_port" 0 "floor" 20 40000 small
full floor8 "$ref_port" 0 "floor" 64 40000 small

binaries=("after=$root/$build/vellaro")
if [ -n "${BEFORE:-}" ]; then
  # AFTER_FIRST=1 measures this build first: alternate it between runs, so that
  # neither binary always meets the machine's load in the same order.
  if [ "${AFTER_FIRST:-0}" = 1 ]; then binaries+=("before=$BEFORE"); else binaries=("before=$BEFORE" "${binaries[@]}"); fi
fi
for entry in "${binaries[@]}"; do
  name=${entry%%=*}
  binary=${entry#*=}
  tag=""
  [ -n "${BEFORE:-}" ] && tag=" ($name)"
  start_server "$binary" 101111
  # The disk's latency right before the row it bounds: other work on the disk
  # changes it from minute to minute.
  printf '%s\t%s\n' "$tag" "$("$root/$build/bench/dsync_latency" "$work")" >> "$work/dsync.tsv"
  load floor8 "$port" "$server" "default audit$tag" 8 20000 small
  if grep -qa LAZYCLOSE "$binary"; then
    stop_server
    start_server "$binary" 101111 LAZYCLOSE
    load floor8 "$port" "$server" "default audit, LAZYCLOSE$tag" 8 20000 small
    stop_server
    start_server "$binary" 101111
  fi
  load floor1 "$port" "$server" "default audit$tag" 1 5000 small
  full floor8 "$port" "$server" "default audit, limit 10$tag" 20 20000 small
  full floor8 "$port" "$server" "default audit, limit 10$tag" 64 20000 small
  full floor8 "$port" "$server" "4 KiB text, default audit$tag" 8 20000 text
  full sendfile1 "$port" "$server" "100 MiB binary$tag" 1 30 big
  full sendfile4 "$port" "$server" "100 MiB binary$tag" 4 60 big
  stop_server
  start_server "$binary" 000000
  load floor8 "$port" "$server" "audit off$tag" 8 40000 small
  load floor1 "$port" "$server" "audit off$tag" 1 10000 small
  full floor8 "$port" "$server" "4 KiB text, audit off$tag" 8 40000 text
  stop_server
done

start_reference --serve-sendfile "$work/big.bin"
full sendfile1 "$ref_port" 0 "sendfile floor" 1 30 big
full sendfile4 "$ref_port" 0 "sendfile floor" 4 60 big

# The table: shares against the floor row of the same kind (the first row of a
# kind is its floor), the 64-client and 20-client rows against the 8-client floor.
awk -F '\t' '
  function fmt(x) { return x < 0 ? "" : sprintf("%.0f", x) }
  FILENAME ~ /dsync/ { dsync[$1] = $2; next }
  {
    ref = $1; label = $2; clients = $3; rate = $7; p99 = $10; mb = $11
    if (!(ref in floorRate) && label ~ /floor/) { floorRate[ref] = rate; floorP99[ref] = p99; floorMb[ref] = mb }
    if (label == "floor" && clients != 8 && clients != 1) floorAt[clients] = p99
    n++; line[n] = $0
  }
  END {
    print "| run | clients | requests/s | share of floor | p50 ms | p99 ms | p99 / floor p99 | failed (reset) | MB/s | serving CPU µs/req (user + system) | window CPU µs/req |"
    print "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"
    for (i = 1; i <= n; i++) {
      split(line[i], f, "\t")
      ref = f[1]; rate = f[7]; p99 = f[10]
      share = ref ~ /sendfile/ ? f[11] / floorMb[ref] : rate / floorRate[ref]
      fp99 = floorP99[ref]
      if (f[2] !~ /sendfile/ && (f[3] in floorAt)) fp99 = floorAt[f[3]]
      cpu = f[12] < 0 ? "" : sprintf("%.0f + %.0f", f[12], f[13])
      printf "| %s | %s | %s | %.0f%% | %.3f | %.3f | %.1f | %s (%s) | %.1f | %s | %s |\n",
             f[2], f[3], f[7], 100 * share, f[8], p99, p99 / fp99, f[5], f[6], f[11], cpu, fmt(f[14])
      if (f[2] ~ /^default audit( \(|$)/ && f[3] == 8) { tag = f[2]; sub(/^default audit/, "", tag); withAudit[tag] = rate }
      if (f[2] ~ /^audit off/ && f[3] == 8) { tag = f[2]; sub(/^audit off/, "", tag); withoutAudit[tag] = rate }
      if (f[2] ~ /^audit off/ && f[3] == 1) { tag = f[2]; sub(/^audit off/, "", tag); offCycle[tag] = 1 / rate }
      if (f[2] ~ /^default audit, LAZYCLOSE/ && f[3] == 8) { tag = f[2]; sub(/^default audit, LAZYCLOSE/, "", tag); lazy[tag] = rate }
    }
    print ""
    for (tag in withAudit) if (tag in withoutAudit)
      printf "Default audit against audit off, 8 clients%s: %.0f%%\n", tag, 100 * withAudit[tag] / withoutAudit[tag]
    print ""
    for (tag in withAudit) if (tag in offCycle) {
      split(dsync[tag], d, " ")
      L = d[1] / 1e6
      printf "O_DSYNC append in the folder before the default audit rows%s: L = %.0f us median, %.0f us p99\n", \
             tag, d[1], d[2]
      bound = 8 / (offCycle[tag] + 2 * L)
      printf "Bound of the default audit, 8 clients%s: 8 / (R0 %.0f us + 2L) = %.0f/s; default audit %.0f/s = %.0f%% of it", \
             tag, 1e6 * offCycle[tag], bound, withAudit[tag], 100 * withAudit[tag] / bound
      if (tag in lazy) printf "; LAZYCLOSE %.0f/s = %.0f%%", lazy[tag], 100 * lazy[tag] / bound
      printf "\n"
    }
  }' "$work/dsync.tsv" "$rows"

# The filter call alone, in-process: a one-line filter and the sample site's.
"$root/$build/bench/filter_bench" 20000 "$root/examples/site/vlfilter.70"
