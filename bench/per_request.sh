#!/usr/bin/env bash
# Per-request accounting of the server and its filter workers together, audit off,
# a 7-byte file: context switches, CPU migrations and task-clock (perf stat over
# every thread of the server and of its workers), and system calls (strace -c -f,
# on a shorter run of its own: tracing slows every call). Prints one row per binary
# and client count, and the commonest calls.
#
#   bench/per_request.sh [CLIENTS...]          (default 1 8)
#
# Environment: BUILD (build folder, default build), BEFORE (another vellaro binary,
# measured first in each round), ROUNDS (default 1; binaries alternate in each),
# REQUESTS (perf's run, default 20000), TRACED (strace's run, default 2000),
# SERVER_CPUS (default 2,3), LOAD_CPUS (default 4-7). Workers are not replaced during
# a run (VELLARO_WORKER_CALLS): perf counts only the processes it was started on.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
root=$PWD
build=${BUILD:-build}
[ -x "$build/vellaro" ] && [ -x "$build/bench/loadgen" ] || scripts/build "$build" >/dev/null
loadgen="$root/$build/bench/loadgen"
server_cpus=${SERVER_CPUS:-2,3}
load_cpus=${LOAD_CPUS:-4-7}
requests=${REQUESTS:-20000}
traced=${TRACED:-2000}
rounds=${ROUNDS:-1}
clients_list=("$@")
[ ${#clients_list[@]} -gt 0 ] || clients_list=(1 8)

work=$(mktemp -d /tmp/vlperreq-XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && { kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
printf 'hello\r\n' > "$work/seven.txt"

# The server and the workers whose parent it is, comma-separated.
server_pids() {
  local list=$server p
  for p in $(pgrep -P "$server" -x vlworker || true); do list+=",$p"; done
  echo "$list"
}

binaries=("after=$root/$build/vellaro")
[ -n "${BEFORE:-}" ] && binaries=("before=$BEFORE" "${binaries[@]}")
echo "| build | clients | system calls | context switches | migrations | task-clock µs | commonest calls (per request) |"
echo "|---|--:|--:|--:|--:|--:|---|"
for _ in $(seq 1 "$rounds"); do
  for entry in "${binaries[@]}"; do
    name=${entry%%=*}
    binary=${entry#*=}
    for clients in "${clients_list[@]}"; do
      port=$("$loadgen" --free-port)
      printf "parse arg , s\nreturn 'FILE NAME seven.txt'\n" > "$work/vlfilter.$port"
      # Workers are kept for the whole run: perf counts only the processes it was given.
      bench_start_vellaro "$work" "$port" 000000 10 /dev/null VELLARO_WORKER_CALLS=100000000 \
        taskset -c "$server_cpus" "$binary"
      # Every thread the run will use, with its worker, is started before counting.
      taskset -c "$load_cpus" "$loadgen" --port "$port" --clients "$clients" --requests 2000 >/dev/null
      pids=$(server_pids)

      perf stat --per-thread -x, -e context-switches,cpu-migrations,task-clock -p "$pids" -o "$work/perf.csv" &
      perf=$!
      sleep 0.5
      taskset -c "$load_cpus" "$loadgen" --port "$port" --clients "$clients" --requests "$requests" >/dev/null
      kill -INT "$perf"; wait "$perf" || true
      # perf -x, rows: thread,value,unit,event,...
      read -r cs mig clock < <(awk -F, -v n="$requests" '
        $4 == "context-switches" { cs += $2 } $4 == "cpu-migrations" { mig += $2 }
        $4 == "task-clock" { clock += $2 }   # milliseconds
        END { printf "%.2f %.3f %.0f\n", cs / n, mig / n, clock * 1000 / n }' "$work/perf.csv")

      pids=$(server_pids)
      strace_args=()
      for p in ${pids//,/ }; do strace_args+=(-p "$p"); done
      strace -c -f -o "$work/strace.txt" "${strace_args[@]}" 2>/dev/null &
      tracer=$!
      sleep 1
      taskset -c "$load_cpus" "$loadgen" --port "$port" --clients "$clients" --requests "$traced" --seconds 60 >/dev/null
      kill -INT "$tracer"; wait "$tracer" || true
      # strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall
      calls=$(awk -v n="$traced" '
        $NF == "total" { total = $4 }
        $1 ~ /^[0-9.]+$/ && $NF != "total" { c[$NF] = $4 }
        END {
          printf "%.1f\t", total / n
          m = 0
          while (m < 6) {
            best = ""; for (k in c) if (best == "" || c[k] > c[best]) best = k
            if (best == "" || c[best] / n < 0.05) break
            printf "%s%s %.1f", (m ? ", " : ""), best, c[best] / n; delete c[best]; m++
          }
        }' "$work/strace.txt")
      printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$clients" "${calls%%$'\t'*}" "$cs" "$mig" "$clock" "${calls#*$'\t'}"
      kill -TERM "$server"; wait "$server" || true
      server=""
    done
  done
done
