#!/usr/bin/env bash
# HTTP tunnel benchmark on loopback with wrk: the same load directly against a local origin and
# through vantro-edge + `vantro http`, in one run. Tunnel figures are printed as ratios to the
# direct ones; absolute numbers depend on the machine. A second client with the request
# inspector on shows what recording costs, and how the inspector's list answers when full.
#
#   bench/http_tunnel.sh [BUILD_DIR]          (default: build; run `make build` first)
#
# Knobs (environment): DURATION (seconds per wrk run, 10), CONNS (wrk connections, 64),
# BIG_BYTES (the large response, 1 GiB).
set -euo pipefail

BUILD=${1:-build}
ORIGIN_BIN=$BUILD/bench/http_origin
VANTRO=$BUILD/vantro
EDGE=$BUILD/vantro-edge
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
BIG_BYTES=${BIG_BYTES:-1073741824}

for bin in "$ORIGIN_BIN" "$VANTRO" "$EDGE"; do
  [ -x "$bin" ] || { echo "missing $bin: run 'make build' first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps" >&2; exit 1; }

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

"$ORIGIN_BIN" 0 >"$WORK/origin.out" &
PIDS+=($!)
wait_for "$WORK/origin.out" '^listening' 10
ORIGIN_PORT=$(sed -n 's/^listening //p' "$WORK/origin.out")
DIRECT=http://127.0.0.1:$ORIGIN_PORT

EDGE_PORT=$(free_port)
"$EDGE" --listen 127.0.0.1:"$EDGE_PORT" --domain localhost --token bench-token >"$WORK/edge.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/"$EDGE_PORT") 2>/dev/null && break; sleep 0.1; done
HOME="$WORK" APPDATA="$WORK" VANTRO_TOKEN=bench-token VANTRO_NO_UPDATE=1 NO_COLOR=1 \
  "$VANTRO" http "$ORIGIN_PORT" --server "http://127.0.0.1:$EDGE_PORT" >"$WORK/vantro.out" 2>"$WORK/vantro.err" &
VANTRO_PID=$!
PIDS+=($VANTRO_PID)
wait_for "$WORK/vantro.out" 'Press Ctrl+C to stop.' 30
HOST=$(sed -n 's/.*Your link: https:\/\///p' "$WORK/vantro.out" | head -1):$EDGE_PORT
TUNNEL=http://127.0.0.1:$EDGE_PORT

HOME="$WORK" APPDATA="$WORK" VANTRO_TOKEN=bench-token VANTRO_NO_UPDATE=1 NO_COLOR=1 \
  "$VANTRO" http "$ORIGIN_PORT" --server "http://127.0.0.1:$EDGE_PORT" --inspector-addr 127.0.0.1:0 \
  >"$WORK/inspected.out" 2>"$WORK/inspected.err" &
INSPECTED_PID=$!
PIDS+=($INSPECTED_PID)
wait_for "$WORK/inspected.out" 'Press Ctrl+C to stop.' 30
INSPECTED_HOST=$(sed -n 's/.*Your link: https:\/\///p' "$WORK/inspected.out" | head -1):$EDGE_PORT
INSPECTOR=$(sed -n 's/.*Inspect: *\(http:[^ ]*\).*/\1/p' "$WORK/inspected.out" | head -1)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# wrk's figures: requests per second, then p50 and p99 in microseconds.
to_us() { awk '{ v=$1; if (v ~ /us$/) { sub(/us/,"",v); print v+0 } else if (v ~ /ms$/) { sub(/ms/,"",v); print v*1000 } else if (v ~ /s$/) { sub(/s/,"",v); print v*1000000 } }'; }
wrk_run() {  # url (the origin's /small when it has no path), extra wrk args...
  local url=$1; shift
  [[ "$url" =~ ^http://[^/]+$ ]] && url="$url/small"
  wrk --latency -t2 -d"${DURATION}s" "$@" "$url" >"$WORK/wrk.out" 2>&1 || true
  local rps p50 p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$WORK/wrk.out" | to_us)
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out" | to_us)
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$WORK/wrk.out" | tr '\n' ' ')
  [ -n "$errors" ] && echo "  ($url: $errors)" >&2
  echo "${rps:-0} ${p50:-0} ${p99:-0}"
}

echo "origin $DIRECT, tunnel $TUNNEL (Host $HOST)"
echo

# The large response first, so that the client's peak memory below is the streaming's.
rss_before=$(awk '/VmHWM/ {print $2}' "/proc/$VANTRO_PID/status")
big_direct=$(curl -s -o /dev/null -w '%{speed_download}' "$DIRECT/bytes?n=$BIG_BYTES")
big_tunnel=$(curl -s -o /dev/null -w '%{speed_download} %{size_download}' -H "Host: $HOST" "$TUNNEL/bytes?n=$BIG_BYTES")
rss_peak=$(awk '/VmHWM/ {print $2}' "/proc/$VANTRO_PID/status")
read -r big_tunnel_speed big_tunnel_size <<<"$big_tunnel"

# Saturating load, small responses.
read -r d_rps d_p50 d_p99 <<<"$(wrk_run "$DIRECT" -c"$CONNS")"
read -r t_rps t_p50 t_p99 <<<"$(wrk_run "$TUNNEL" -c"$CONNS" -H "Host: $HOST")"

# About 1,000 requests per second: 10 connections that each pause 10 ms between requests.
echo 'function delay() return 10 end' >"$WORK/paced.lua"
read -r dp_rps dp_p50 dp_p99 <<<"$(wrk_run "$DIRECT" -c10 -s "$WORK/paced.lua")"
read -r tp_rps tp_p50 tp_p99 <<<"$(wrk_run "$TUNNEL" -c10 -s "$WORK/paced.lua" -H "Host: $HOST")"

# The inspector: recording under the same saturating load, then a full ring of 100 entries
# with 64 KiB captured each way, and its list endpoint polled hard.
read -r i_rps i_p50 i_p99 <<<"$(wrk_run "$TUNNEL" -c"$CONNS" -H "Host: $INSPECTED_HOST")"
head -c 100000 /dev/zero | tr '\0' 'b' >"$WORK/upload.bin"
for _ in $(seq 1 100); do
  curl -s -o /dev/null --data-binary @"$WORK/upload.bin" -H "Host: $INSPECTED_HOST" "$TUNNEL/bytes?n=100000"
done
inspected_rss=$(awk '/VmRSS/ {print $2}' "/proc/$INSPECTED_PID/status")
read -r l_rps l_p50 l_p99 <<<"$(wrk_run "$INSPECTOR/api/entries" -c4)"
list_bytes=$(curl -s "$INSPECTOR/api/entries" | wc -c)

printf '%-40s %14s %14s %10s\n' "measure" "direct" "tunnel" "t/direct"
row() { printf '%-40s %14s %14s %10s\n' "$1" "$2" "$3" "$(ratio "$3" "$2")"; }
row "small responses, req/s (c=$CONNS)" "$d_rps" "$t_rps"
row "  p50 latency, us" "$d_p50" "$t_p50"
row "  p99 latency, us" "$d_p99" "$t_p99"
row "paced load, req/s (c=10, 10 ms pause)" "$dp_rps" "$tp_rps"
row "  p50 latency, us" "$dp_p50" "$tp_p50"
row "  p99 latency, us" "$dp_p99" "$tp_p99"
row "large response, MB/s" "$(awk -v b="$big_direct" 'BEGIN {printf "%.0f", b/1e6}')" \
    "$(awk -v b="$big_tunnel_speed" 'BEGIN {printf "%.0f", b/1e6}')"
echo
printf '%-40s %14s %14s %10s\n' "inspector" "off" "on" "on/off"
row "small responses, req/s (c=$CONNS)" "$t_rps" "$i_rps"
row "  p50 latency, us" "$t_p50" "$i_p50"
row "  p99 latency, us" "$t_p99" "$i_p99"
echo "inspector list with 100 full entries ($list_bytes bytes): $l_rps req/s, p50 $l_p50 us, p99 $l_p99 us (c=4)"
echo "client RSS with 100 entries of 64 KiB bodies each way: $inspected_rss KiB"
echo
echo "large response: $big_tunnel_size of $BIG_BYTES bytes through the tunnel"
echo "client peak RSS: ${rss_before} KiB before the large response, ${rss_peak} KiB after"
echo
echo "targets: small-response rate >= 0.25 x direct (goal 0.40); paced p99 < 5000 us;"
echo "         client peak RSS < 65536 KiB while streaming the large response;"
echo "         inspector bodies bounded at 100 x 2 x 64 KiB (about 13 MiB)"
