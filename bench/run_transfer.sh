#!/usr/bin/env bash
# Big-file transfer benchmark: a 100 MiB binary file through build/vellaro
# against loadgen's own sendfile server (the loopback's floor), with 1 and 4
# clients, in alternating rounds so that both meet the same machine. With
# OTHER=path-to-another-vellaro, that binary runs in the same rounds too (for a
# before-and-after comparison). Prints one line per run, then the median MB/s of
# each and its ratio to the floor.
#
#   bench/run_transfer.sh [rounds, default 3]     (BUILD=build-dir)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
root=$PWD
build=${BUILD:-build}
rounds=${1:-3}
[ -x "$build/vellaro" ] && [ -x "$build/bench/loadgen" ] || scripts/build "$build" >/dev/null
loadgen="$root/$build/bench/loadgen"

work=$(mktemp -d /tmp/vltransfer-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
head -c $((100 << 20)) /dev/urandom > "$work/big.bin"

# Starts the given binary on a fresh port with every audit category off; sets
# $server and $port.
start_server() {
  port=$("$loadgen" --free-port)
  printf 'parse arg , selector\nreturn "FILE BINARY NAME big.bin"\n' > "$work/vlfilter.$port"
  bench_start_vellaro "$work" "$port" 000000 10 /dev/null "$1"
}

stop_server() {
  kill -TERM "$server"
  wait "$server" || true
  server=""
}

# One run: label, clients, then the loadgen arguments that pick the server.
run() {
  local label=$1 clients=$2
  shift 2
  local requests=$((clients * 15))
  "$loadgen" "$@" --clients "$clients" --requests "$requests" --seconds 60 --label "$label, $clients" |
    tee -a "$work/results"
}

echo "$(nproc) cores, $(date -u +%Y-%m-%d), $(uname -sr), $rounds rounds"
binaries=("$root/$build/vellaro")
[ -n "${OTHER:-}" ] && binaries+=("$OTHER")
for _ in $(seq 1 "$rounds"); do
  for clients in 1 4; do
    # loadgen's own sendfile server, a process of its own, started for the run.
    bench_start_reference "$loadgen" --serve-sendfile "$work/big.bin"
    run floor "$clients" --port "$reference_port"
    kill -TERM "$reference"; wait "$reference" 2>/dev/null || true
    for i in "${!binaries[@]}"; do
      start_server "${binaries[$i]}"
      run "vellaro$([ "$i" -gt 0 ] && echo ' (other)' || true)" "$clients" --port "$port" --pid "$server"
      stop_server
    done
  done
done

echo
awk '{
  # the label ends at the comma and client count before "requests"
  label = substr($0, 1, index($0, "requests") - 1); sub(/ +$/, "", label)
  for (i = 1; i <= NF; i++) if ($(i + 1) == "MB/s") mbs = $i
  speeds[label] = speeds[label] " " mbs
} END {
  for (label in speeds) {
    n = split(substr(speeds[label], 2), v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    median[label] = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  for (label in median) {
    split(label, parts, ", "); floor = median["floor, " parts[2]]
    printf "%-24s median %9.1f MB/s  ratio to the floor %.2f\n", label, median[label], median[label] / floor
  }
}' "$work/results" | sort
