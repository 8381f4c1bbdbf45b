#!/usr/bin/env bash
# Serving benchmark: bench/loadgen against the real server (build/vellaro) on
# loopback, for a one-line STRING answer, a 4 KiB text file and a 100 MiB binary
# file, with the default audit categories and with every category off; the big
# file also through curl and through loadgen's own sendfile server (the
# loopback's best case). Prints one line per run.
#
#   bench/run_serving.sh            (BUILD=build-dir, PORT=n: default a free port)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD:-build}
[ -x "$build/vellaro" ] && [ -x "$build/bench/loadgen" ] || scripts/build "$build" >/dev/null
loadgen="$root/$build/bench/loadgen"
port=${PORT:-$("$loadgen" --free-port)}

work=$(mktemp -d /tmp/vlbench-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/vlfilter.$port" <<'REXX'
parse arg , selector
select
  when selector == 'string' then return 'STRING Hello from the serving benchmark'
  when selector == 'text' then return 'FILE NAME text4k.txt'
  when selector == 'big' then return 'FILE BINARY NAME big.bin'
  otherwise return 'STRING unknown'
end
REXX
# 4096 bytes of text: 64 lines of 62 characters and CR LF.
for i in $(seq 1 64); do printf '%-62s\r\n' "line $i of the four-kilobyte text file"; done > "$work/text4k.txt"
head -c $((100 << 20)) /dev/urandom > "$work/big.bin"

# Starts the server with the given audit flags word; sets $server.
start_server() {
  printf '[Vellaro.%d]\nSettings=Vellaro 1.00 %d 10 75 0 %s 600 60 0 1\n' "$port" "$port" "$1" > "$work/profile.ini"
  rm -f "$work/vlaudit.$port"
  (cd "$work" && exec env QT_QPA_PLATFORM=offscreen HOME="$work" XDG_CONFIG_HOME="$work/config" \
     VELLARO_PROFILE="$work/profile.ini" VELLARO_DIAG_QUEUE=/vlbench-unread "$root/$build/vellaro" PORT "$port" \
     >/dev/null 2>&1) &
  server=$!
  for _ in $(seq 1 100); do
    if grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$port") [0-9A-F:]* 0A" /proc/net/tcp; then break; fi
    sleep 0.05
  done
  "$loadgen" --port "$port" --selector string --clients 2 --requests 200 --label warm-up >/dev/null
}

stop_server() {
  kill -TERM "$server"
  wait "$server" || true
  server=""
}

echo "$(nproc) cores, $(date -u +%Y-%m-%d), $(uname -sr)"
start_server 101111
"$loadgen" --port "$port" --pid "$server" --selector string --clients 8 --requests 20000 --label "STRING, default audit"
"$loadgen" --port "$port" --pid "$server" --selector text --clients 8 --requests 20000 --label "4 KiB text, default audit"
"$loadgen" --port "$port" --pid "$server" --selector big --clients 1 --requests 30 --seconds 60 --label "100 MiB binary, 1 client"
"$loadgen" --port "$port" --pid "$server" --selector big --clients 4 --requests 60 --seconds 60 --label "100 MiB binary, 4 clients"
speed=$(curl -s -o /dev/null -w '%{speed_download}' "gopher://127.0.0.1:$port/9big")
awk -v s="$speed" 'BEGIN { printf "%-28s %9.1f MB/s\n", "100 MiB binary, curl", s / 1e6 }'
stop_server

start_server 000000
"$loadgen" --port "$port" --pid "$server" --selector string --clients 8 --requests 20000 --label "STRING, audit off"
"$loadgen" --port "$port" --pid "$server" --selector string --clients 1 --requests 5000 --label "STRING, audit off, 1 client"
"$loadgen" --port "$port" --pid "$server" --selector text --clients 8 --requests 20000 --label "4 KiB text, audit off"
stop_server

"$loadgen" --baseline "$work/big.bin" --clients 1 --requests 30 --seconds 60 --label "baseline sendfile, 1 client"
"$loadgen" --baseline "$work/big.bin" --clients 4 --requests 60 --seconds 60 --label "baseline sendfile, 4 clients"

# The filter call alone, in-process: a one-line filter and the sample site's.
"$root/$build/bench/filter_bench" 20000 "$root/examples/site/vlfilter.70"
