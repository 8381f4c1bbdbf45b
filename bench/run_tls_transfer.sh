#!/usr/bin/env bash
# A 100 MiB FILE BINARY through build/vellaro over TLS against the same file
# plain (sendfile), from one server listening for both, in alternating rounds.
# Tells whether the kernel's TLS is there (without it, TLS goes the buffered
# way). Prints each fetch, then the median MB/s of each and the median of the
# per-round ratios TLS / plain.
#
#   bench/run_tls_transfer.sh [rounds, default 7]     (BUILD=build-dir)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
root=$PWD
build=${BUILD:-build}
rounds=${1:-7}
[ -x "$build/vellaro" ] && [ -x "$build/bench/gopher_fetch" ] && [ -x "$build/bench/loadgen" ] ||
  scripts/build "$build" >/dev/null
fetch="$root/$build/bench/gopher_fetch"

work=$(mktemp -d /tmp/vltlsbench-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
head -c $((100 << 20)) /dev/urandom > "$work/big.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.test \
  -keyout "$work/site.key" -out "$work/site.crt" 2>/dev/null

if grep -qw tls /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null; then kernel="kernel TLS available"
else kernel="no kernel TLS (tcp_available_ulp: $(cat /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null)): buffered path"; fi
echo "$(nproc) cores, $(date -u +%Y-%m-%d), $(uname -sr), $rounds rounds, $kernel"

port=$("$root/$build/bench/loadgen" --free-port)
printf 'return "FILE BINARY NAME big.bin"\n' > "$work/vlfilter.$port"
bench_start_vellaro "$work" "$port" 000000 10 "$work/server.out" "$root/$build/vellaro" \
  TLS "$work/site.crt" "$work/site.key"

: > "$work/results"
for r in $(seq 1 "$rounds"); do
  # Alternating which goes first, so that neither always meets a warmer machine.
  if [ $((r % 2)) -eq 1 ]; then order="plain tls"; else order="tls plain"; fi
  for mode in $order; do
    line=$("$fetch" "$mode" "$port")
    echo "round $r $line" | tee -a "$work/results"
    case $line in *" 104857603 bytes "*|*" 104857600 bytes "*) ;; *) echo "short answer: $line" >&2; exit 1 ;; esac
  done
done

echo
awk '{ for (i = 1; i <= NF; i++) if ($(i + 1) == "MB/s") rate[$2, $3] = $i; rounds[$2] = 1 }
END {
  n = 0
  for (r in rounds) { n++; p[n] = rate[r, "plain"]; t[n] = rate[r, "tls"]; q[n] = t[n] / p[n] }
  printf "plain sendfile median %8.1f MB/s\n", median(p, n)
  printf "TLS            median %8.1f MB/s\n", median(t, n)
  printf "TLS / plain    median of per-round ratios %.2f\n", median(q, n)
}
function median(v, n,   i, j, s) {
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { s = v[i]; v[i] = v[j]; v[j] = s }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}' "$work/results"
