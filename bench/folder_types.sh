#!/usr/bin/env bash
# The folder filter's menu time with types by content, against the filter of an
# earlier checkout (types by extension alone), side by side in one run: both
# servers serve one tree, and each round asks each for three 2,000-file menus,
# one server then the other, the order swapped every round. The menus:
#   /many    2,000 names with a known extension (.txt): the table alone decides;
#   /plain   2,000 names without an extension (notes0001): by content now;
#   /debian  2,000 text files named x0001.Debian (an unknown extension): by
#            content now, 9 before.
# Prints each menu's median time per request (p50 of loadgen's latencies) for
# both, and the median over the rounds of the ratio of the two.
#
#   bench/folder_types.sh [rounds]    (BUILD=build-dir, BEFORE=git-revision, default main)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
root=$PWD
build=${BUILD:-build}
rounds=${1:-7}
before=${BEFORE:-main}
[ -x "$build/vellaro" ] && [ -x "$build/bench/loadgen" ] || scripts/build "$build" >/dev/null
loadgen="$root/$build/bench/loadgen"

work=$(mktemp -d /tmp/vltypes-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The tree; the earlier filter serves it from the tree itself (it writes its
# long menus into .vltemp there), the new one from a site folder of its own.
tree="$work/tree"
mkdir -p "$tree/many" "$tree/plain" "$tree/debian" "$work/site" "$work/tmp"
for i in $(seq -w 1 2000); do
  echo "File of the large folder" > "$tree/many/f$i.txt"
  echo "Notes without an extension" > "$tree/plain/notes$i"
  echo "Notes for this system" > "$tree/debian/x$i.Debian"
done

port_before=$("$loadgen" --free-port)
git show "$before:examples/folder/vlfilter.PORT" > "$tree/vlfilter.$port_before"
mkdir -p "$work/a" "$work/b"
work_root=$work
work="$work_root/a"
bench_start_vellaro "$tree" "$port_before" 000000 10 /dev/null "$root/$build/vellaro"
pids+=("$server")

port_after=$("$loadgen" --free-port)
sed "s|^root = ''|root = '$tree'|" examples/folder/vlfilter.PORT > "$work_root/site/vlfilter.$port_after"
work="$work_root/b"
bench_start_vellaro "$work_root/site" "$port_after" 000000 10 /dev/null env TMPDIR="$work_root/tmp" "$root/$build/vellaro"
pids+=("$server")
work=$work_root

p50() {  # port selector -> the median latency in ms of 50 requests from one client
  "$loadgen" --port "$1" --selector "$2" --clients 1 --requests 50 --seconds 30 --tsv --label x | cut -f7
}

echo "$(nproc) cores, $(date -u +%Y-%m-%d), $(uname -sr); before: $before ($(git rev-parse --short "$before"))"
for s in /many /plain /debian; do  # warm: the interpreter, the file cache, the type cache
  p50 "$port_before" "$s" >/dev/null
  p50 "$port_after" "$s" >/dev/null
done
for round in $(seq 1 "$rounds"); do
  for s in many plain debian; do
    if [ $((round % 2)) -eq 1 ]; then
      b=$(p50 "$port_before" "/$s"); a=$(p50 "$port_after" "/$s")
    else
      a=$(p50 "$port_after" "/$s"); b=$(p50 "$port_before" "/$s")
    fi
    echo "$b $a" >> "$work/$s.rounds"
  done
done
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
printf '%-8s %12s %12s %8s\n' menu "before ms" "after ms" ratio
for s in many plain debian; do
  f="$work/$s.rounds"
  printf '%-8s %12.3f %12.3f %8.3f\n' "/$s" "$(cut -d' ' -f1 "$f" | median)" "$(cut -d' ' -f2 "$f" | median)" \
    "$(awk '{print $2 / $1}' "$f" | median)"
done
# What the /debian menu says its items are, before and after.
for port in "$port_before" "$port_after"; do
  curl -s --max-time 20 "gopher://127.0.0.1:$port/1/debian" | cut -c1 | sort | uniq -c | tr '\n' ' '
  echo "<- item types of /debian on port $port"
done
