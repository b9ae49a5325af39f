#!/usr/bin/env bash
# Static site benchmark on loopback with wrk: `vantro serve` (vantro-edge, then the client's own
# static origin) against nginx serving the same directory directly, and against nginx behind
# `vantro http` (the same tunnel with nginx as its origin), in one run, for a small file, a 1 MiB
# file and one 1 GiB download with the client's peak memory. The middle column separates what the
# tunnel costs from what the static origin costs. The tunnel is two hops and the static origin
# recomputes a SHA-256 ETag per request, so the ratios are the figure to watch, not the rates.
#
#   bench/static_site.sh [BUILD_DIR]          (default: build)
#
# Knobs (environment): DURATION (seconds per wrk run, 10), CONNS (wrk connections, 64),
# BIG_BYTES (the large file, 1 GiB).
set -Eeuo pipefail

BUILD=${1:-build}
VANTRO=$BUILD/vantro
EDGE=$BUILD/vantro-edge
NGINX_BIN=${NGINX_BIN:-/usr/sbin/nginx}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
BIG_BYTES=${BIG_BYTES:-1073741824}

WORK=$(mktemp -d)
PIDS=()
source "$(dirname "$0")/common.sh"
trap stop_all EXIT

for bin in "$VANTRO" "$EDGE"; do
  [ -x "$bin" ] || die "missing $bin: run 'make build' first"
done
command -v wrk >/dev/null || die "wrk is missing: run scripts/install-deps"

SITE=$WORK/site
mkdir -p "$SITE"
head -c 1048576 /dev/urandom >"$SITE/1m.bin"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$SITE/small.txt"
# Sparse: reading it costs no disk, so the figure is the server's own.
truncate -s "$BIG_BYTES" "$SITE/big.bin"
# Read once, so that every server finds it in the page cache: the first reader of a sparse file
# pays for filling the cache with zeroed pages, which is no server's cost.
cat "$SITE/big.bin" >/dev/null

start_nginx() { run_nginx "root $SITE; sendfile on;"; }

start_nginx
start_bench_edge
start_bench_client serve serve "$SITE"
VANTRO_PID=$CLIENT_PID
HOST=$(link_host serve)
TUNNEL=http://127.0.0.1:$EDGE_PORT
# nginx as the origin of an ordinary HTTP tunnel; "" (n/a) when nginx did not start.
PROXIED_HOST=""
if [ -n "$NGINX" ]; then
  start_bench_client proxied http "${NGINX#http://}"
  PROXIED_HOST=$(link_host proxied)
fi

# req/s and p99 (microseconds) of one wrk run; n/a when the url or a given Host is empty.
wrk_run() {  # url, Host ("-" for none), extra wrk args...
  local url=$1 host=$2; shift 2
  [ -n "$url" ] && [ -n "$host" ] || { echo "n/a n/a"; return 0; }
  [ "$host" = "-" ] || set -- "$@" -H "Host: $host"
  wrk --latency -t2 -d"${DURATION}s" "$@" "$url" >"$WORK/wrk.out" 2>&1 || true
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out" | to_us)
  errors=$(awk '/Non-2xx|[Ee]rror|unable/ {print}' "$WORK/wrk.out" | tr '\n' ' ')
  [ -n "$errors" ] && echo "  ($url: $errors)" >&2
  echo "${rps:-n/a} ${p99:-n/a}"
}

# The large file first, so that the client's peak memory is that of streaming it.
RSS_BEFORE=$(awk '/VmHWM/ {print $2}' "/proc/$VANTRO_PID/status")
read -r speed size <<<"$(curl -s -o /dev/null -w '%{speed_download} %{size_download}' \
  -H "Host: $HOST" "$TUNNEL/big.bin" || true)"
BIG_TUNNEL=$(awk -v b="$speed" 'BEGIN {printf "%.0f", b/1e6}')
RSS_PEAK=$(awk '/VmHWM/ {print $2}' "/proc/$VANTRO_PID/status")
BIG_NGINX=n/a
BIG_PROXIED=n/a
if [ -n "$NGINX" ]; then
  speed=$(curl -s -o /dev/null -w '%{speed_download}' "$NGINX/big.bin" || true)
  BIG_NGINX=$(awk -v b="$speed" 'BEGIN {printf "%.0f", b/1e6}')
  speed=$(curl -s -o /dev/null -w '%{speed_download}' -H "Host: $PROXIED_HOST" "$TUNNEL/big.bin" || true)
  BIG_PROXIED=$(awk -v b="$speed" 'BEGIN {printf "%.0f", b/1e6}')
fi

read -r ns_rps ns_p99 <<<"$(wrk_run "${NGINX:+$NGINX/small.txt}" - -c"$CONNS")"
read -r ps_rps ps_p99 <<<"$(wrk_run "$TUNNEL/small.txt" "$PROXIED_HOST" -c"$CONNS")"
read -r ts_rps ts_p99 <<<"$(wrk_run "$TUNNEL/small.txt" "$HOST" -c"$CONNS")"
read -r nm_rps nm_p99 <<<"$(wrk_run "${NGINX:+$NGINX/1m.bin}" - -c8)"
read -r pm_rps pm_p99 <<<"$(wrk_run "$TUNNEL/1m.bin" "$PROXIED_HOST" -c8)"
read -r tm_rps tm_p99 <<<"$(wrk_run "$TUNNEL/1m.bin" "$HOST" -c8)"

# A row: label, nginx direct, nginx through the tunnel, vantro serve; then serve against each.
row() {
  printf '  %-30s %13s %13s %13s %9s %9s\n' "$1" "$2" "$3" "$4" "$(ratio "$4" "$2")" "$(ratio "$4" "$3")"
}
echo
printf '  %-30s %13s %13s %13s %9s %9s\n' "static files (loopback)" "nginx direct" "nginx tunnel" "vantro serve" "/direct" "/tunnel"
row "small file req/s, $CONNS conns" "$ns_rps" "$ps_rps" "$ts_rps"
row "small file p99 us" "$ns_p99" "$ps_p99" "$ts_p99"
row "1 MiB file req/s, 8 conns" "$nm_rps" "$pm_rps" "$tm_rps"
row "1 MiB file p99 us" "$nm_p99" "$pm_p99" "$tm_p99"
row "$((BIG_BYTES >> 20)) MiB file MB/s" "$BIG_NGINX" "$BIG_PROXIED" "$BIG_TUNNEL"
summary_header
check "bytes of the large file through the tunnel" "${size:-0}" "==" "$BIG_BYTES" ""
check "client peak RSS while serving it" "$(( ${RSS_PEAK:-0} / 1024 ))" "<" 64 " MiB"
info "client peak RSS before it" "$(( ${RSS_BEFORE:-0} / 1024 )) MiB"
