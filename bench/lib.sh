# Shared by the benchmark scripts (sourced): the real server started as the
# benchmarks run it, in a folder of its own with a profile of its own.

# bench_listening PORT: waits up to 5 s until something listens on PORT (IPv4 or
# IPv6 table); 1 when
# nothing does.
bench_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  for _ in $(seq 1 100); do
    if grep -q "^ *[0-9]*: [0-9A-F]*:$hex [0-9A-F:]* 0A" /proc/net/tcp /proc/net/tcp6; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# bench_start_vellaro FOLDER PORT FLAGS LIMIT OUTPUT COMMAND...: writes the
# profile "$work/profile.ini" (client limit LIMIT, the audit flags word FLAGS)
# and runs COMMAND (the server binary, with what goes before it: NAME=VALUE
# settings, taskset) in FOLDER with PORT, its output to OUTPUT and no display;
# sets $server to its process and waits until it listens.
bench_start_vellaro() {
  local folder=$1 port=$2 flags=$3 limit=$4 output=$5
  shift 5
  printf '[Vellaro.%d]\nSettings=Vellaro 1.00 %d %d 75 0 %s 600 60 0 1\n' "$port" "$port" "$limit" "$flags" \
    > "$work/profile.ini"
  (cd "$folder" && exec env QT_QPA_PLATFORM=offscreen HOME="$work" XDG_CONFIG_HOME="$work/config" \
     VELLARO_PROFILE="$work/profile.ini" VELLARO_DIAG_QUEUE=/vlbench-unread "$@" PORT "$port" >"$output" 2>&1) &
  server=$!
  bench_listening "$port"
}

# bench_start_reference COMMAND...: runs one of loadgen's own reference servers
# (COMMAND: loadgen with a --serve- option, and what goes before it, such as
# taskset), which prints the port it listens on; sets $reference to its process
# and $reference_port.
bench_start_reference() {
  local file="$work/reference.port"
  rm -f "$file"
  "$@" > "$file" &
  reference=$!
  for _ in $(seq 1 100); do [ -s "$file" ] && break; sleep 0.05; done
  reference_port=$(cat "$file")
}
