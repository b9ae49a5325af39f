#!/usr/bin/env bash
# TCP tunnel benchmark on loopback: the same load directly against a local service, through two
# real one-hop relays (haproxy in TCP mode, socat) and through vantro-edge + `vantro tcp`, in one
# run. The tunnel is two hops (edge, then client), so the relays are the bar it is held to:
# its bulk rate against socat's, and the round-trip latency it adds against what haproxy adds.
# The CPU our two processes spend per round trip is read from /proc. Absolute numbers depend on
# the machine; the summary block at the end holds the targets.
#
#   bench/tcp_tunnel.sh [BUILD_DIR]          (default: build; run `make build` first)
#
# Knobs (environment): BULK_BYTES (per one-stream run, default 256 MiB; split across the
# connections of the 8-connection runs), LAT_COUNT (round trips, 5000), RTT_ROUNDS (rounds of the
# round-trip runs, 3), SETUP_COUNT
# (connections, 2000), IDLE_CONNS (4000), MAX_CONNS (10000).
#
# A missing relay (haproxy or socat not installed) is reported and its column reads n/a; the run
# goes on. Unmet targets never change the exit status; only a run that cannot go on exits 1.
set -Eeuo pipefail

BUILD=${1:-build}
LOAD=$BUILD/bench/tcp_load
VANTRO=$BUILD/vantro
EDGE=$BUILD/vantro-edge
BULK_BYTES=${BULK_BYTES:-268435456}
LAT_COUNT=${LAT_COUNT:-5000}
RTT_ROUNDS=${RTT_ROUNDS:-3}
SETUP_COUNT=${SETUP_COUNT:-2000}
IDLE_CONNS=${IDLE_CONNS:-4000}
MAX_CONNS=${MAX_CONNS:-10000}

WORK=$(mktemp -d)
PIDS=()
source "$(dirname "$0")/common.sh"
trap stop_all EXIT

for bin in "$LOAD" "$VANTRO" "$EDGE"; do
  [ -x "$bin" ] || die "missing $bin: run 'make build' first"
done
ulimit -n "$(ulimit -Hn)"

# --- the processes ---

start_service() {  # sets SERVICE
  "$LOAD" serve >"$WORK/serve.out" &
  SERVICE_PID=$!
  PIDS+=($SERVICE_PID)
  wait_for "$WORK/serve.out" '^[0-9]' 10
  SERVICE=127.0.0.1:$(head -1 "$WORK/serve.out")
}

# haproxy runs with one thread: a single stream or round-trip connection is served by one thread
# anyway, and on a small machine shared with the load generator more threads only compete.
# maxconn is set because haproxy refuses to start when its derived limit needs more descriptors
# than the hard limit allows (two per relayed connection); the relay sees 16 at a time at most.
start_haproxy() {  # sets HAPROXY ("" when haproxy cannot run)
  HAPROXY=""
  command -v haproxy >/dev/null || { warn "haproxy is missing (scripts/install-deps): its column is n/a"; return 0; }
  local port maxconn
  port=$(free_port)
  maxconn=$(( $(ulimit -n) / 2 - 100 ))
  [ "$maxconn" -le 4096 ] || maxconn=4096
  cat >"$WORK/haproxy.cfg" <<EOF
global
  nbthread 1
  maxconn $maxconn

defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s

frontend relay
  bind 127.0.0.1:$port
  default_backend service

backend service
  server local $SERVICE
EOF
  haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
  HAPROXY_PID=$!
  PIDS+=($HAPROXY_PID)
  if wait_port "$port" 10 $!; then
    HAPROXY=127.0.0.1:$port
  else
    warn "haproxy did not start (its column is n/a):"; cat "$WORK/haproxy.log" >&2
  fi
}

# socat with 256 KiB transfer buffers (its default is 8 KiB, which caps one stream's rate).
start_socat() {  # sets SOCAT ("" when socat cannot run)
  SOCAT=""
  command -v socat >/dev/null || { warn "socat is missing (scripts/install-deps): its column is n/a"; return 0; }
  local port
  port=$(free_port)
  socat -b 262144 TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork,nodelay TCP:"$SERVICE",nodelay \
    2>"$WORK/socat.log" &
  PIDS+=($!)
  if wait_port "$port" 10 $!; then
    SOCAT=127.0.0.1:$port
  else
    warn "socat did not start (its column is n/a):"; cat "$WORK/socat.log" >&2
  fi
}

start_tunnel() {  # sets EDGE_PID, VANTRO_PID, TUNNEL
  start_bench_edge
  start_bench_client vantro tcp "$SERVICE"
  VANTRO_PID=$CLIENT_PID
  TUNNEL=$(sed -n 's/^  Address:   //p' "$WORK/vantro.out" | head -1)
  [ -n "$TUNNEL" ] || { cat "$WORK/vantro.out" >&2; die "no tunnel address in the client's output"; }
}

# --- the measures ---

# A run with errors still prints its figure; the errors are shown, not fatal. An address that is
# empty (a relay that did not start) gives n/a.
load() {  # mode, address, args...
  [ -n "$2" ] || { echo "n/a"; return 0; }
  ${LOAD_PREFIX:-} "$LOAD" "$@" || true
}
num() { awk '{ print ($1 ~ /^[0-9.]+$/) ? $1 : "n/a" }'; }
p50() { echo "$1" | awk '{ print ($1 == "p50") ? $2 : "n/a" }'; }
p99() { echo "$1" | awk '{ print ($1 == "p50") ? $5 : "n/a" }'; }
lat() { load latency "$1" "$LAT_COUNT" 64; }

HEAD_FMT='%-32s %11s %11s %11s %11s %8s %8s\n'
header() { printf "$HEAD_FMT" "measure" "direct" "haproxy" "socat" "tunnel" "t/socat" "t/hapx"; }
row() {  # name, direct, haproxy, socat, tunnel
  printf "$HEAD_FMT" "$1" "$2" "$3" "$4" "$5" "$(ratio "$5" "$4")" "$(ratio "$5" "$3")"
}

# Bulk rates; the one-stream tunnel/socat ratios go to BULK_DOWN and BULK_UP.
bulk_rows() {
  local dir conns bytes d h s t
  for dir in down up; do
    for conns in 1 8; do
      bytes=$((BULK_BYTES / conns))
      d=$(load "$dir" "$SERVICE" "$conns" "$bytes" | num)
      h=$(load "$dir" "$HAPROXY" "$conns" "$bytes" | num)
      s=$(load "$dir" "$SOCAT" "$conns" "$bytes" | num)
      t=$(load "$dir" "$TUNNEL" "$conns" "$bytes" | num)
      row "bulk $dir, $conns conn (MB/s)" "$d" "$h" "$s" "$t"
      if [ "$conns" = 1 ]; then
        if [ "$dir" = down ]; then BULK_DOWN=$(ratio "$t" "$s"); else BULK_UP=$(ratio "$t" "$s"); fi
      fi
    done
  done
}

# 64-byte round trips. One connection at a time is at the mercy of where the scheduler puts the
# processes (a wake-up across CPUs costs tens of microseconds in a virtual machine), so direct,
# the relays and the tunnel take turns for RTT_ROUNDS rounds and each column keeps its median
# round (by p50). The client's and the edge's CPU is read around all the rounds. Sets ADDED_T,
# ADDED_H (p50 minus direct p50), CLIENT_RT_CPU, EDGE_RT_CPU, RT_CPU_RES.
latency_rows() {
  local ld=() lh=() ls=() lt=() c0 e0 c1 e1 trips round
  c0=$(cpu_ticks "$VANTRO_PID"); e0=$(cpu_ticks "$EDGE_PID")
  for round in $(seq 1 "$RTT_ROUNDS"); do
    ld+=("$(lat "$SERVICE")"); lh+=("$(lat "$HAPROXY")"); ls+=("$(lat "$SOCAT")")
    lt+=("$(lat "$TUNNEL")")
  done
  c1=$(cpu_ticks "$VANTRO_PID"); e1=$(cpu_ticks "$EDGE_PID")
  trips=$(((LAT_COUNT + 100) * RTT_ROUNDS))  # tcp_load adds 100 warm-up round trips
  local md mh ms mt
  md=$(median_round "${ld[@]}"); mh=$(median_round "${lh[@]}")
  ms=$(median_round "${ls[@]}"); mt=$(median_round "${lt[@]}")
  row "64 B round trip p50 (us)" "$(p50 "$md")" "$(p50 "$mh")" "$(p50 "$ms")" "$(p50 "$mt")"
  row "64 B round trip p99 (us)" "$(p99 "$md")" "$(p99 "$mh")" "$(p99 "$ms")" "$(p99 "$mt")"
  ADDED_T=$(minus "$(p50 "$mt")" "$(p50 "$md")")
  ADDED_H=$(minus "$(p50 "$mh")" "$(p50 "$md")")
  read -r CLIENT_RT_CPU RT_CPU_RES <<<"$(cpu_us_per "$c0" "$c1" "$trips")"
  read -r EDGE_RT_CPU _ <<<"$(cpu_us_per "$e0" "$e1" "$trips")"
}

# The round whose p50 is the median of those given; "n/a" when none has one.
median_round() {  # tcp_load latency lines...
  local rounds
  rounds=$(printf '%s\n' "$@" | awk '$1 == "p50"' | sort -k2,2n)
  [ -n "$rounds" ] || { echo "n/a"; return 0; }
  echo "$rounds" | sed -n "$((($(echo "$rounds" | wc -l) + 1) / 2))p"
}

# The same round trips with every process (load, service, haproxy, edge, client) on one CPU: no
# wake-up crosses CPUs, so what remains is the processing each hop adds. Shown, not a target.
# Sets P1_D, P1_H, P1_T (p50s); skipped without taskset.
pinned_latency() {
  command -v taskset >/dev/null || return 0
  local pids=("$SERVICE_PID" "$EDGE_PID" "$VANTRO_PID" ${HAPROXY_PID:-}) pid
  for pid in "${pids[@]}"; do taskset -a -p -c 0 "$pid" >/dev/null; done
  P1_D=$(p50 "$(LOAD_PREFIX="taskset -c 0" lat "$SERVICE")")
  P1_H=$(p50 "$(LOAD_PREFIX="taskset -c 0" lat "$HAPROXY")")
  P1_T=$(p50 "$(LOAD_PREFIX="taskset -c 0" lat "$TUNNEL")")
  for pid in "${pids[@]}"; do taskset -a -p -c "0-$(($(nproc) - 1))" "$pid" >/dev/null; done
}

setup_rows() {
  local sd sh ss st
  sd=$(load setup "$SERVICE" "$SETUP_COUNT" 16)
  sh=$(load setup "$HAPROXY" "$SETUP_COUNT" 16)
  ss=$(load setup "$SOCAT" "$SETUP_COUNT" 16)
  st=$(load setup "$TUNNEL" "$SETUP_COUNT" 16)
  row "connection setup (conn/s)" "$(echo "$sd" | num)" "$(echo "$sh" | num)" "$(echo "$ss" | num)" "$(echo "$st" | num)"
  echo "  setup errors: direct ${sd##* }, haproxy ${sh##* }, socat ${ss##* }, tunnel ${st##* }"
}

# Holds connections open through the tunnel: "ready N errors E" in hold.out.N, until release.
hold() {  # address, count
  mkfifo "$WORK/hold.in.$2"
  "$LOAD" hold "$1" "$2" <"$WORK/hold.in.$2" >"$WORK/hold.out.$2" &
  HOLD_PID=$!
  exec 4>"$WORK/hold.in.$2"
  wait_for "$WORK/hold.out.$2" '^ready' 120
}
release() { exec 4>&-; wait "$HOLD_PID" || true; }
hold_errors() { awk '{ print $4 }' "$WORK/hold.out.$1"; }

# The client's resident memory before and while IDLE_CONNS idle connections are held. Taken
# first, on a fresh client: after the bulk runs its heap has room to spare, and new connections
# would fit into memory already counted. Sets RSS0, RSS1, PER_CONN, IDLE_RESULT.
idle_memory() {
  RSS0=$(rss_settled_kib "$VANTRO_PID")
  hold "$TUNNEL" "$IDLE_CONNS"
  RSS1=$(rss_settled_kib "$VANTRO_PID")
  IDLE_RESULT=$(cat "$WORK/hold.out.$IDLE_CONNS")
  release
  PER_CONN=$(awk -v a="$RSS0" -v b="$RSS1" -v n="$IDLE_CONNS" 'BEGIN { printf "%.1f", (b - a) / n }')
}

# MAX_CONNS at once. Sets MAX_RESULT, MAX_ERRORS.
connection_rows() {
  hold "$TUNNEL" "$MAX_CONNS"
  MAX_RESULT=$(cat "$WORK/hold.out.$MAX_CONNS")
  MAX_ERRORS=$(hold_errors "$MAX_CONNS")
  release

  echo "client RSS: $RSS0 KiB idle, $RSS1 KiB with $IDLE_CONNS idle connections ($IDLE_RESULT)"
  echo "$MAX_CONNS concurrent connections through the tunnel: $MAX_RESULT"
  echo "client peak RSS: $(awk '/VmHWM/ {print $2}' "/proc/$VANTRO_PID/status") KiB"
}

summary() {
  summary_header
  check "added RTT p50 / haproxy's added p50" "$(ratio "$ADDED_T" "$ADDED_H")" "<=" 2 x
  echo "    (added p50: tunnel $ADDED_T us, haproxy $ADDED_H us; median of $RTT_ROUNDS rounds)"
  if [ -n "${P1_T:-}" ]; then
    info "added RTT p50, all on one CPU, tunnel / haproxy" \
      "$(ratio "$(minus "$P1_T" "$P1_D")" "$(minus "$P1_H" "$P1_D")")x"
    echo "    (one CPU, no wake-up across CPUs: p50 direct $P1_D us, haproxy $P1_H us, tunnel $P1_T us)"
  fi
  check "added RTT p50, tunnel" "$ADDED_T" "<=" 100 " us"
  check "bulk down, one stream, tunnel / socat" "$BULK_DOWN" ">=" 0.5 x
  check "bulk up, one stream, tunnel / socat" "$BULK_UP" ">=" 0.5 x
  info "client CPU per 64 B round trip" "$CLIENT_RT_CPU us"
  info "edge CPU per 64 B round trip" "$EDGE_RT_CPU us"
  echo "    (CPU resolution: one clock tick = $RT_CPU_RES us per round trip)"
  check "RSS per idle forwarded connection" "$PER_CONN" "<=" 16 " KiB"
  check "errors holding $MAX_CONNS connections" "$MAX_ERRORS" "==" 0 ""
}

# --- the run ---

start_service
start_haproxy
start_socat
start_tunnel
echo "local service $SERVICE, haproxy ${HAPROXY:-n/a}, socat ${SOCAT:-n/a}, tunnel $TUNNEL"
echo
idle_memory
header
bulk_rows
latency_rows
pinned_latency
setup_rows
echo
connection_rows
summary
