#!/usr/bin/env bash
# Folder-site benchmark: one tree (bench/folder_tree.sh) served on loopback by
# Vellaro with the folder filter, by gophernicus and by pygopherd, one after the
# other in one run, each loaded by bench/loadgen with the same requests: the
# 2,000-file folder's menu, a small menu and a small text file. Prints one line
# per run, and the items each server's big menu holds; last, the floor: the
# bytes of Vellaro's big menu sent from a file by loadgen's own server.
#
#   bench/folder_peers.sh            (BUILD=build-dir)
#
# The peers are Debian's packages, installed here when missing; nothing of them
# is kept in this checkout. gophernicus runs as it is meant to, one process per
# connection from a socket listener (systemd-socket-activate in inetd mode);
# pygopherd as its own forking server, with its shipped configuration except
# for the port, the root, no chroot, no detach and no log.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
root=$PWD
build=${BUILD:-build}
[ -x "$build/vellaro" ] && [ -x "$build/bench/loadgen" ] || scripts/build "$build" >/dev/null
loadgen="$root/$build/bench/loadgen"

missing=()
for p in gophernicus pygopherd systemd; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
  # Where systemd runs, the packages start their own services on port 70: not ours to keep.
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now pygopherd.service gophernicus.socket >/dev/null 2>&1 || true
  fi
fi

work=$(mktemp -d /tmp/vlpeers-XXXXXX)
chmod 755 "$work"
site="$work/site"
bench/folder_tree.sh "$site"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Each start function serves the tree on $port.

# Vellaro with the given audit flags word.
start_vellaro() {
  local flags=$1
  cp examples/folder/vlfilter.PORT "$site/vlfilter.$port"
  bench_start_vellaro "$site" "$port" "$flags" 10 /dev/null "$root/$build/vellaro"
  pids+=("$server")
}

start_gophernicus() {
  # -nr: it refuses to run as root otherwise; it only reads the tree.
  systemd-socket-activate --inetd -a -l "127.0.0.1:$port" \
    /usr/sbin/gophernicus -nr -h 127.0.0.1 -p "$port" -r "$site" >/dev/null 2>&1 &
  pids+=($!)
  bench_listening "$port"
}

# pygopherd with its directory cache on (the shipped setting: it writes
# .cache.pygopherd.dir files into the served folders) or off.
start_pygopherd() {
  local cachetime=$1
  sed -e "s|^cachetime = .*|cachetime = $cachetime|" -e "s|^port = 70|port = $port|" \
      -e 's|^usechroot = yes|usechroot = no|' -e "s|^root = .*|root = $site|" \
      -e 's|^detach = .*|detach = no|' -e "s|^pidfile = .*|pidfile = $work/pygopherd.pid|" \
      -e 's|^logmethod = .*|logmethod = none|' -e 's|^# servername = .*|servername = 127.0.0.1|' \
      /etc/pygopherd/pygopherd.conf > "$work/pygopherd.conf"
  pygopherd "$work/pygopherd.conf" >/dev/null 2>&1 &
  pids+=($!)
  bench_listening "$port"
}

# Starts a server with the start function and its arguments, loads it, stops it.
# The label names the runs; many is the big folder's selector in that server's form.
serve() {
  local label=$1 many=$2
  shift 2
  port=$("$loadgen" --free-port)
  "$@"
  load "$label" "$many"
  local pid=${pids[-1]}
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'pids[-1]'
}

load() {
  local label=$1 many=$2
  local menu="$work/menu.$port" items
  curl -s --max-time 20 "gopher://127.0.0.1:$port/1$many" > "$menu"
  # Items: menu lines of a type other than information (i) and error (3).
  items=$(grep -c $'^[^i3.][^\t]*\t' "$menu" || true)
  echo "$label: the 2,000-file menu holds $items items"
  [ -e "$work/many.menu" ] || cp "$menu" "$work/many.menu"  # the first server's, for the floor
  "$loadgen" --port "$port" --selector "$many" --clients 2 --requests 20 --label warm-up >/dev/null
  "$loadgen" --port "$port" --selector "$many" --clients 1 --requests 100 --seconds 30 --label "$label, 2000-file menu, 1 client"
  "$loadgen" --port "$port" --selector "$many" --clients 4 --requests 200 --seconds 30 --label "$label, 2000-file menu, 4 clients"
  "$loadgen" --port "$port" --selector /docs --clients 1 --requests 500 --seconds 30 --label "$label, small menu"
  "$loadgen" --port "$port" --selector /about.txt --clients 1 --requests 500 --seconds 30 --label "$label, small file"
}

echo "$(nproc) cores, $(date -u +%Y-%m-%d), $(uname -sr)"
serve "Vellaro, audit off" /many start_vellaro 000000
serve "Vellaro, default audit" /many start_vellaro 101111
serve "gophernicus" /many/ start_gophernicus
serve "pygopherd, cache off" /many start_pygopherd 0
serve "pygopherd, cache on" /many start_pygopherd 180

# The floor: the same menu's bytes sent from a file by loadgen's own server.
bench_start_reference "$loadgen" --serve-sendfile "$work/many.menu"
pids+=("$reference")
"$loadgen" --port "$reference_port" --clients 1 --requests 100 --seconds 30 --label "floor, 2000-file menu, 1 client"
"$loadgen" --port "$reference_port" --clients 4 --requests 200 --seconds 30 --label "floor, 2000-file menu, 4 clients"
