#!/usr/bin/env bash
# TCP tunnel benchmark on loopback: the same load directly against a local service, through a
# one-hop socat relay, and through vantro-edge + `vantro tcp`, in one run. Tunnel figures are
# printed as ratios to their baselines; absolute numbers depend on the machine.
#
#   bench/tcp_tunnel.sh [BUILD_DIR]          (default: build; run `make build` first)
#
# Knobs (environment): BULK_BYTES (per connection, default 256 MiB for one stream),
# LAT_COUNT (round trips, 5000), SETUP_COUNT (connections, 2000), IDLE_CONNS (1000),
# MAX_CONNS (10000).
set -euo pipefail

BUILD=${1:-build}
LOAD=$BUILD/bench/tcp_load
VANTRO=$BUILD/vantro
EDGE=$BUILD/vantro-edge
BULK_BYTES=${BULK_BYTES:-268435456}
LAT_COUNT=${LAT_COUNT:-5000}
SETUP_COUNT=${SETUP_COUNT:-2000}
IDLE_CONNS=${IDLE_CONNS:-1000}
MAX_CONNS=${MAX_CONNS:-10000}

for bin in "$LOAD" "$VANTRO" "$EDGE"; do
  [ -x "$bin" ] || { echo "missing $bin: run 'make build' first" >&2; exit 1; }
done
command -v socat >/dev/null || { echo "socat is missing: run scripts/install-deps" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # file, text, seconds
  for _ in $(seq 1 $(($3 * 10))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2; cat "$1" >&2; exit 1
}

# The local service.
"$LOAD" serve >"$WORK/serve.out" &
PIDS+=($!)
wait_for "$WORK/serve.out" '^[0-9]' 10
SERVICE=127.0.0.1:$(head -1 "$WORK/serve.out")

# One-hop relay baseline.
RELAY_PORT=$(free_port)
socat TCP-LISTEN:"$RELAY_PORT",bind=127.0.0.1,reuseaddr,fork,nodelay TCP:"$SERVICE",nodelay &
PIDS+=($!)
RELAY=127.0.0.1:$RELAY_PORT

# The tunnel: development edge and the real client.
EDGE_PORT=$(free_port)
"$EDGE" --listen 127.0.0.1:"$EDGE_PORT" --domain localhost --token bench-token >"$WORK/edge.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/"$EDGE_PORT") 2>/dev/null && break; sleep 0.1; done
HOME="$WORK" APPDATA="$WORK" VANTRO_TOKEN=bench-token VANTRO_NO_UPDATE=1 NO_COLOR=1 \
  "$VANTRO" tcp "$SERVICE" --server "http://127.0.0.1:$EDGE_PORT" >"$WORK/vantro.out" 2>"$WORK/vantro.err" &
VANTRO_PID=$!
PIDS+=($VANTRO_PID)
wait_for "$WORK/vantro.out" 'Press Ctrl+C to stop.' 30
TUNNEL=$(sed -n 's/^  Address:   //p' "$WORK/vantro.out" | head -1)

# A run with errors still prints its figure; the errors are shown, not fatal.
load() { "$LOAD" "$@" || true; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
num() { awk '{print $1}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "local service $SERVICE, relay $RELAY, tunnel $TUNNEL"
echo

printf '%-34s %14s %14s %14s %9s %9s\n' "measure" "direct" "socat relay" "tunnel" "t/direct" "t/relay"
row() {  # name, direct, relay, tunnel
  printf '%-34s %14s %14s %14s %9s %9s\n' "$1" "$2" "$3" "$4" "$(ratio "$4" "$2")" "$(ratio "$4" "$3")"
}

ONE_STREAM=""
for dir in down up; do
  for conns in 1 8; do
    bytes=$((BULK_BYTES / conns))
    d=$(load "$dir" "$SERVICE" "$conns" "$bytes" | num)
    r=$(load "$dir" "$RELAY" "$conns" "$bytes" | num)
    t=$(load "$dir" "$TUNNEL" "$conns" "$bytes" | num)
    row "bulk $dir, $conns conn (MB/s)" "$d" "$r" "$t"
    [ "$conns" = 1 ] && ONE_STREAM="$ONE_STREAM $dir $(ratio "$t" "$r")"
  done
done

lat() { load latency "$1" "$LAT_COUNT" 64; }
LD=$(lat "$SERVICE"); LR=$(lat "$RELAY"); LT=$(lat "$TUNNEL")
p50() { echo "$1" | awk '{print $2}'; }
p99() { echo "$1" | awk '{print $5}'; }
row "64 B round trip p50 (us)" "$(p50 "$LD")" "$(p50 "$LR")" "$(p50 "$LT")"
row "64 B round trip p99 (us)" "$(p99 "$LD")" "$(p99 "$LR")" "$(p99 "$LT")"
ADDED=$(awk -v t="$(p50 "$LT")" -v d="$(p50 "$LD")" 'BEGIN { printf "%.1f", t - d }')

SD=$(load setup "$SERVICE" "$SETUP_COUNT" 16)
SR=$(load setup "$RELAY" "$SETUP_COUNT" 16)
ST=$(load setup "$TUNNEL" "$SETUP_COUNT" 16)
row "connection setup (conn/s)" "$(echo "$SD" | num)" "$(echo "$SR" | num)" "$(echo "$ST" | num)"
echo "  setup errors: direct ${SD##* }, relay ${SR##* }, tunnel ${ST##* }"

# Idle connections: the client's resident memory before and while they are held.
hold() {  # address, count → prints "ready N errors E", holds until its stdin closes
  mkfifo "$WORK/hold.in.$2"
  "$LOAD" hold "$1" "$2" <"$WORK/hold.in.$2" >"$WORK/hold.out.$2" &
  HOLD_PID=$!
  exec 4>"$WORK/hold.in.$2"
  wait_for "$WORK/hold.out.$2" '^ready' 120
}
release() { exec 4>&-; wait "$HOLD_PID" || true; }

RSS0=$(rss_kib "$VANTRO_PID")
hold "$TUNNEL" "$IDLE_CONNS"
sleep 1
RSS1=$(rss_kib "$VANTRO_PID")
IDLE_RESULT=$(cat "$WORK/hold.out.$IDLE_CONNS")
release
PER_CONN=$(awk -v a="$RSS0" -v b="$RSS1" -v n="$IDLE_CONNS" 'BEGIN { printf "%.1f", (b - a) / n }')

hold "$TUNNEL" "$MAX_CONNS"
MAX_RESULT=$(cat "$WORK/hold.out.$MAX_CONNS")
release

echo
echo "added round-trip latency (tunnel p50 - direct p50): $ADDED us   (target <= 100)"
echo "client RSS: $RSS0 KiB idle, $RSS1 KiB with $IDLE_CONNS idle connections ($IDLE_RESULT)"
echo "RSS per idle forwarded connection: $PER_CONN KiB   (target <= 64)"
echo "$MAX_CONNS concurrent connections: $MAX_RESULT   (target: no errors)"
echo "client peak RSS: $(awk '/VmHWM/ {print $2}' "/proc/$VANTRO_PID/status") KiB"
echo "one bulk stream, tunnel / relay:$ONE_STREAM   (target >= 0.30, goal 0.50)"
