#!/usr/bin/env bash
# Soak: an HTTP tunnel (vantro-edge + `vantro http` with its inspector + the Node.js web app of
# tests/peers) under mixed load for SOAK_MINUTES minutes: small requests (wrk), large downloads
# and uploads (curl), WebSocket echo sessions (npm ws) and inspector polling, all at once. Every
# minute it prints the requests and errors of that minute per kind, and the resident memory
# (KiB) and open descriptors of the client and the edge; at the end the first and last of
# those. Both must stay flat: growth is reported as a warning.
#
#   bench/soak.sh [BUILD_DIR]        (default: build; `make soak` runs it)
#
# Knobs (environment): SOAK_MINUTES (10), SOAK_CONNS (wrk connections, 8), SOAK_BIG_BYTES (size
# of each large body, 16 MiB). Exits 1 only when a run cannot go on, or when a minute had errors.
set -Eeuo pipefail

BUILD=${1:-build}
VANTRO=$BUILD/vantro
EDGE=$BUILD/vantro-edge
MINUTES=${SOAK_MINUTES:-10}
CONNS=${SOAK_CONNS:-8}
BIG=${SOAK_BIG_BYTES:-16777216}
PEERS=$(cd "$(dirname "$0")/../tests/peers" && pwd)

WORK=$(mktemp -d)
PIDS=()
source "$(dirname "$0")/common.sh"
trap stop_all EXIT

for bin in "$VANTRO" "$EDGE"; do
  [ -x "$bin" ] || die "missing $bin: run 'make build' first"
done
for tool in wrk curl node; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps"
done
[ -d "$PEERS/node_modules/ws" ] || die "npm ws is missing: run 'npm ci' in tests/peers"

# --- the processes ---

node "$PEERS/local_web_app.js" 0 >"$WORK/app.out" 2>&1 &
PIDS+=($!)
wait_for "$WORK/app.out" '^listening' 10
APP_PORT=$(sed -n 's/^listening //p' "$WORK/app.out")

start_bench_edge
start_bench_client http http "$APP_PORT" --inspector-addr 127.0.0.1:0
HOST=$(link_host http)
INSPECTOR=$(sed -n 's/.*Inspect: *http:\/\/\([^ ]*\).*/\1/p' "$WORK/http.out" | head -1)
[ -n "$HOST" ] && [ -n "$INSPECTOR" ] || die "no link or inspector in: $(cat "$WORK/http.out")"
URL=http://127.0.0.1:$EDGE_PORT

# --- the load: each loop appends "ok" or "err" per request to its own tally file ---

END=$(($(date +%s) + MINUTES * 60))
running() { [ "$(date +%s)" -lt "$END" ]; }
tally() {  # file, command...
  local file=$1; shift
  if "$@" >/dev/null 2>>"$WORK/errors.log"; then echo ok >>"$file"; else echo err >>"$file"; fi
}

# Large bodies both ways: a download whose length is checked, and an upload whose length the
# app reports back.
big_loop() {
  head -c "$BIG" /dev/urandom >"$WORK/upload.bin"
  while running; do
    tally "$WORK/big" bash -c "
      n=\$(curl -sS --fail --max-time 120 -H 'Host: $HOST' '$URL/bytes?n=$BIG' | wc -c)
      [ \"\$n\" -eq $BIG ] || { echo \"download: \$n of $BIG bytes\" >&2; exit 1; }
      curl -sS --fail --max-time 120 -H 'Host: $HOST' --data-binary @'$WORK/upload.bin' \
        '$URL/upload' | grep -q '\"length\":$BIG' || { echo 'upload: wrong length' >&2; exit 1; }"
  done
}

ws_loop() {
  while running; do
    tally "$WORK/ws" node "$PEERS/ws_echo_client.js" "ws://127.0.0.1:$EDGE_PORT/ws" 10 "$HOST"
  done
}

inspector_loop() {
  while running; do
    tally "$WORK/inspector" curl -sS --fail --max-time 10 -o /dev/null "http://$INSPECTOR/api/entries"
    sleep 0.5
  done
}

big_loop & PIDS+=($!)
ws_loop & PIDS+=($!)
inspector_loop & PIDS+=($!)

count() { grep -c "^$2\$" "$WORK/$1" 2>/dev/null || true; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
usage() {  # pid: "rss fds"
  kill -0 "$1" 2>/dev/null || die "process $1 has died: see $WORK"
  echo "$(rss_kib "$1") $(fds "$1")"
}

printf '%-6s %16s %12s %10s %12s   %-18s %-18s\n' minute "small ok/err" "big ok/err" "ws ok/err" \
  "insp ok/err" "client rss/fds" "edge rss/fds"
ERRORS=0
FIRST_C="" FIRST_E=""
prev_big_ok=0 prev_big_err=0 prev_ws_ok=0 prev_ws_err=0 prev_in_ok=0 prev_in_err=0
for minute in $(seq 1 "$MINUTES"); do
  # Small requests: one wrk run per minute, so its own report gives the minute's counts.
  wrk -t1 -c"$CONNS" -d60s -H "Host: $HOST" "$URL/echo" >"$WORK/wrk.out" 2>&1 || true
  small=$(awk '/requests in/ {print $1}' "$WORK/wrk.out")
  small_err=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$WORK/wrk.out")
  big_ok=$(count big ok) big_err=$(count big err)
  ws_ok=$(count ws ok) ws_err=$(count ws err)
  in_ok=$(count inspector ok) in_err=$(count inspector err)
  read -r c_rss c_fds <<<"$(usage "$CLIENT_PID")"
  read -r e_rss e_fds <<<"$(usage "$EDGE_PID")"
  [ -n "$FIRST_C" ] || { FIRST_C="$c_rss/$c_fds"; FIRST_E="$e_rss/$e_fds"; }
  d_big_err=$((big_err - prev_big_err)) d_ws_err=$((ws_err - prev_ws_err)) d_in_err=$((in_err - prev_in_err))
  printf '%-6s %16s %12s %10s %12s   %-18s %-18s\n' "$minute" "${small:-0}/$small_err" \
    "$((big_ok - prev_big_ok))/$d_big_err" "$((ws_ok - prev_ws_ok))/$d_ws_err" \
    "$((in_ok - prev_in_ok))/$d_in_err" "$c_rss/$c_fds" "$e_rss/$e_fds"
  ERRORS=$((ERRORS + small_err + d_big_err + d_ws_err + d_in_err))
  prev_big_ok=$big_ok prev_big_err=$big_err prev_ws_ok=$ws_ok prev_ws_err=$ws_err
  prev_in_ok=$in_ok prev_in_err=$in_err
done

echo
echo "client rss/fds: first $FIRST_C, last $c_rss/$c_fds"
echo "edge   rss/fds: first $FIRST_E, last $e_rss/$e_fds"
growth() {  # first "rss/fds", last rss, last fds, name
  local rss0=${1%/*} fds0=${1#*/}
  [ "$3" -le "$((fds0 + 4))" ] || warn "$4 descriptors grew: ${fds0} -> $3"
  [ "$2" -le "$((rss0 + rss0 / 4 + 8192))" ] || warn "$4 memory grew: ${rss0} -> $2 KiB"
}
growth "$FIRST_C" "$c_rss" "$c_fds" client
growth "$FIRST_E" "$e_rss" "$e_fds" edge
if [ "$ERRORS" -gt 0 ]; then
  echo "errors: $ERRORS; the first ones:" >&2
  head -20 "$WORK/errors.log" >&2
  exit 1
fi
echo "no errors"
