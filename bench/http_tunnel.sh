#!/usr/bin/env bash
# HTTP tunnel benchmark on loopback with wrk: the same load directly against a local origin,
# through a real one-hop reverse proxy (nginx) and through vantro-edge + `vantro http`, in one
# run. The tunnel is two hops (edge, then client), so nginx is the bar it is held to: its rate
# at 64 connections, and the latency it adds at one. The CPU our two processes (and nginx) spend
# per request is read from /proc around each wrk run. A second client with the request inspector
# on shows what recording costs, and how the inspector's list answers when full. Absolute
# numbers depend on the machine; the summary block at the end holds the targets.
#
#   bench/http_tunnel.sh [BUILD_DIR]          (default: build; run `make build` first)
#
# Knobs (environment): DURATION (seconds per wrk run, 10), CONNS (wrk connections of the
# saturating runs, 64), C1_ROUNDS (rounds of the one-at-a-time runs, 3), BIG_BYTES (the large response, 1 GiB), METRICS (1: the edge serves
# /metrics, and one more client with --metrics-addr takes the saturating and the c=1 loads, so
# the table shows metrics off against on; compare whole runs with METRICS=0 and 1 for the edge,
# whose counters are on for the whole run).
#
# Without nginx (scripts/install-deps) its column reads n/a and the run goes on. Unmet targets
# never change the exit status; only a run that cannot go on exits 1.
set -Eeuo pipefail

BUILD=${1:-build}
ORIGIN_BIN=$BUILD/bench/http_origin
VANTRO=$BUILD/vantro
EDGE=$BUILD/vantro-edge
NGINX_BIN=${NGINX_BIN:-/usr/sbin/nginx}
DURATION=${DURATION:-10}
C1_ROUNDS=${C1_ROUNDS:-3}
CONNS=${CONNS:-64}
BIG_BYTES=${BIG_BYTES:-1073741824}
METRICS=${METRICS:-0}

WORK=$(mktemp -d)
PIDS=()
source "$(dirname "$0")/common.sh"
trap stop_all EXIT

for bin in "$ORIGIN_BIN" "$VANTRO" "$EDGE"; do
  [ -x "$bin" ] || die "missing $bin: run 'make build' first"
done
command -v wrk >/dev/null || die "wrk is missing: run scripts/install-deps"
command -v curl >/dev/null || die "curl is missing: run scripts/install-deps"

# --- the processes ---

start_origin() {  # sets ORIGIN_PORT, DIRECT
  "$ORIGIN_BIN" 0 >"$WORK/origin.out" &
  ORIGIN_PID=$!
  PIDS+=($ORIGIN_PID)
  wait_for "$WORK/origin.out" '^listening' 10
  ORIGIN_PORT=$(sed -n 's/^listening //p' "$WORK/origin.out")
  DIRECT=http://127.0.0.1:$ORIGIN_PORT
}

# proxy_pass keeps nginx's default upstream settings: HTTP/1.0 with "Connection: close" and no
# upstream keepalive, so every request opens a new connection to the origin. That is the same
# no-reuse rule our client follows towards the local app, which keeps the comparison fair.
start_nginx() { run_nginx "location / { proxy_pass http://127.0.0.1:$ORIGIN_PORT; }"; }

# --- the measures ---

# One wrk run. Prints "req/s p50 p99 requests", p50/p99 in microseconds from wrk's --latency
# distribution, then the CPU microseconds per request of each process in CPU_OF (a list of
# pids, read before and after the run). All n/a when the url is empty (a proxy that did not
# start). wrk's errors are shown, not fatal.
wrk_run() {  # url (the origin's /small when it has no path), extra wrk args...
  local url=$1; shift
  local pids=(${CPU_OF:-}) before=() after=() pid i line
  if [ -z "$url" ]; then
    line="n/a n/a n/a n/a"
    for pid in "${pids[@]}"; do line="$line n/a"; done
    echo "$line"
    return 0
  fi
  [[ "$url" =~ ^http://[^/]+$ ]] && url="$url/small"
  for pid in "${pids[@]}"; do before+=("$(cpu_ticks "$pid")"); done
  ${WRK_PREFIX:-} wrk --latency -t2 -d"${DURATION}s" "$@" "$url" >"$WORK/wrk.out" 2>&1 || true
  for pid in "${pids[@]}"; do after+=("$(cpu_ticks "$pid")"); done
  local rps p50 p99 requests errors
  rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$WORK/wrk.out" | to_us)
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out" | to_us)
  requests=$(awk '/ requests in / {print $1}' "$WORK/wrk.out")
  errors=$(awk '/Non-2xx|[Ee]rror|unable/ {print}' "$WORK/wrk.out" | tr '\n' ' ')
  [ -n "$errors" ] && echo "  ($url: $errors)" >&2
  [ -n "$requests" ] || { echo "  ($url: no result from wrk:" >&2; cat "$WORK/wrk.out" >&2; echo "  )" >&2; }
  line="${rps:-n/a} ${p50:-n/a} ${p99:-n/a} ${requests:-n/a}"
  for i in "${!pids[@]}"; do
    line="$line $(cpu_us_per "${before[$i]}" "${after[$i]}" "${requests:-0}" | awk '{print $1}')"
  done
  echo "$line"
}

# The large response first, so that the client's peak memory below is the streaming's.
large_response() {  # sets BIG_DIRECT, BIG_TUNNEL, BIG_TUNNEL_SIZE, RSS_BEFORE, RSS_PEAK (KiB)
  local speed
  RSS_BEFORE=$(awk '/VmHWM/ {print $2}' "/proc/$VANTRO_PID/status")
  speed=$(curl -s -o /dev/null -w '%{speed_download}' "$DIRECT/bytes?n=$BIG_BYTES" || true)
  BIG_DIRECT=$(awk -v b="$speed" 'BEGIN {printf "%.0f", b/1e6}')
  read -r speed BIG_TUNNEL_SIZE <<<"$(curl -s -o /dev/null -w '%{speed_download} %{size_download}' \
    -H "Host: $HOST" "$TUNNEL/bytes?n=$BIG_BYTES" || true)"
  BIG_TUNNEL=$(awk -v b="$speed" 'BEGIN {printf "%.0f", b/1e6}')
  RSS_PEAK=$(awk '/VmHWM/ {print $2}' "/proc/$VANTRO_PID/status")
}

# Small responses at CONNS connections and at one, direct / nginx / tunnel. Without nginx its
# pid is a placeholder, so that its CPU figures read n/a like the rest of its column.
small_runs() {
  local nginx_pid=${NGINX_PID:-none}
  read -r d_rps d_p50 d_p99 _ <<<"$(wrk_run "$DIRECT" -c"$CONNS")"
  read -r n_rps n_p50 n_p99 _ n_cpu <<<"$(CPU_OF="$nginx_pid" wrk_run "$NGINX" -c"$CONNS")"
  read -r t_rps t_p50 t_p99 _ t_client_cpu t_edge_cpu \
    <<<"$(CPU_OF="$VANTRO_PID $EDGE_PID" wrk_run "$TUNNEL" -c"$CONNS" -H "Host: $HOST")"

  # One request at a time is at the mercy of where the scheduler puts the processes (a wake-up
  # across CPUs costs tens of microseconds in a virtual machine), so the three take turns for
  # C1_ROUNDS rounds and each column keeps its median round (by p50).
  local round d1=() n1=() t1=()
  for round in $(seq 1 "$C1_ROUNDS"); do
    d1+=("$(wrk_run "$DIRECT" -c1 -t1)")
    n1+=("$(CPU_OF="$nginx_pid" wrk_run "$NGINX" -c1 -t1)")
    t1+=("$(CPU_OF="$VANTRO_PID $EDGE_PID" wrk_run "$TUNNEL" -c1 -t1 -H "Host: $HOST")")
  done
  read -r d1_rps d1_p50 d1_p99 _ <<<"$(median_by_p50 "${d1[@]}")"
  read -r n1_rps n1_p50 n1_p99 _ n1_cpu <<<"$(median_by_p50 "${n1[@]}")"
  read -r t1_rps t1_p50 t1_p99 _ t1_client_cpu t1_edge_cpu <<<"$(median_by_p50 "${t1[@]}")"
}

# The wrk_run line whose p50 (second field) is the median of the lines given; the first when
# the p50s are n/a.
median_by_p50() {  # lines...
  printf '%s\n' "$@" | sort -k2,2n | sed -n "$(( ($# + 1) / 2 ))p"
}

# The same one-at-a-time load with every process (wrk, origin, nginx, edge, client) on one CPU:
# no wake-up crosses CPUs, so what remains is the processing each hop adds. Shown, not a target.
# Skipped without taskset.
pinned_runs() {
  command -v taskset >/dev/null || return 0
  local pids=("$ORIGIN_PID" "$EDGE_PID" "$VANTRO_PID" ${NGINX_PID:-}) pid all_cpus
  all_cpus="0-$(($(nproc) - 1))"
  for pid in "${pids[@]}"; do taskset -a -p -c 0 "$pid" >/dev/null; done
  read -r _ p1_d _ <<<"$(WRK_PREFIX="taskset -c 0" wrk_run "$DIRECT" -c1 -t1)"
  read -r _ p1_n _ <<<"$(WRK_PREFIX="taskset -c 0" wrk_run "${NGINX:-}" -c1 -t1)"
  read -r _ p1_t _ <<<"$(WRK_PREFIX="taskset -c 0" wrk_run "$TUNNEL" -c1 -t1 -H "Host: $HOST")"
  for pid in "${pids[@]}"; do taskset -a -p -c "$all_cpus" "$pid" >/dev/null; done
}

# About 1,000 requests per second: 10 connections that each pause 10 ms between requests.
paced_runs() {
  echo 'function delay() return 10 end' >"$WORK/paced.lua"
  read -r dp_rps dp_p50 dp_p99 _ <<<"$(wrk_run "$DIRECT" -c10 -s "$WORK/paced.lua")"
  read -r tp_rps tp_p50 tp_p99 _ tp_client_cpu tp_edge_cpu \
    <<<"$(CPU_OF="$VANTRO_PID $EDGE_PID" wrk_run "$TUNNEL" -c10 -s "$WORK/paced.lua" -H "Host: $HOST")"
}

# The inspector: recording under the same saturating load, then a full ring of 100 entries
# with 64 KiB captured each way, and its list endpoint polled hard.
inspector_runs() {
  read -r i_rps i_p50 i_p99 _ i_client_cpu i_edge_cpu \
    <<<"$(CPU_OF="$INSPECTED_PID $EDGE_PID" wrk_run "$TUNNEL" -c"$CONNS" -H "Host: $INSPECTED_HOST")"
  head -c 100000 /dev/zero | tr '\0' 'b' >"$WORK/upload.bin"
  local _n
  for _n in $(seq 1 100); do
    curl -s -o /dev/null --data-binary @"$WORK/upload.bin" -H "Host: $INSPECTED_HOST" "$TUNNEL/bytes?n=100000" || true
  done
  inspected_rss=$(rss_kib "$INSPECTED_PID")
  read -r l_rps l_p50 l_p99 _ <<<"$(wrk_run "$INSPECTOR/api/entries" -c4)"
  list_bytes=$(curl -s "$INSPECTOR/api/entries" | wc -c || true)
}

# Metrics on: the same loads through a client that counts, with both endpoints scraped once a
# second meanwhile, as a Prometheus server would (more often than usual).
metrics_runs() {
  local scraper
  (while sleep 1; do
    curl -s -o /dev/null "$CLIENT_METRICS" || true
    curl -s -o /dev/null "$EDGE_METRICS" || true
  done) &
  scraper=$!
  read -r m_rps m_p50 m_p99 _ m_client_cpu m_edge_cpu \
    <<<"$(CPU_OF="$METERED_PID $EDGE_PID" wrk_run "$TUNNEL" -c"$CONNS" -H "Host: $METERED_HOST")"
  read -r m1_rps m1_p50 m1_p99 _ m1_client_cpu m1_edge_cpu \
    <<<"$(CPU_OF="$METERED_PID $EDGE_PID" wrk_run "$TUNNEL" -c1 -t1 -H "Host: $METERED_HOST")"
  kill "$scraper" 2>/dev/null || true
  wait "$scraper" 2>/dev/null || true
  metered_requests=$(curl -s "$CLIENT_METRICS" | sed -n 's/^vantro_client_http_requests_total{class="2xx"} //p')
}

metrics_table() {
  local f='%-40s %11s %11s %11s %9s\n'
  echo
  printf "$f" "metrics (edge counts in both columns)" "off" "on" "" "on/off"
  printf "$f" "small responses, req/s (c=$CONNS)" "$t_rps" "$m_rps" "" "$(ratio "$m_rps" "$t_rps")"
  printf "$f" "  p50 latency, us" "$t_p50" "$m_p50" "" "$(ratio "$m_p50" "$t_p50")"
  printf "$f" "  p99 latency, us" "$t_p99" "$m_p99" "" "$(ratio "$m_p99" "$t_p99")"
  printf "$f" "small responses, req/s (c=1)" "$t1_rps" "$m1_rps" "" "$(ratio "$m1_rps" "$t1_rps")"
  printf "$f" "  p50 latency, us" "$t1_p50" "$m1_p50" "" "$(ratio "$m1_p50" "$t1_p50")"
  printf "$f" "client CPU per request, us (c=$CONNS)" "$t_client_cpu" "$m_client_cpu" "" "$(ratio "$m_client_cpu" "$t_client_cpu")"
  printf "$f" "client CPU per request, us (c=1)" "$t1_client_cpu" "$m1_client_cpu" "" "$(ratio "$m1_client_cpu" "$t1_client_cpu")"
  echo "2xx requests counted by the metered client: ${metered_requests:-n/a}"
}

FMT='%-40s %11s %11s %11s %9s %9s\n'
row() {  # name, direct, nginx, tunnel
  printf "$FMT" "$1" "$2" "$3" "$4" "$(ratio "$4" "$2")" "$(ratio "$4" "$3")"
}
CPU_FMT='%-40s %11s %11s %11s\n'

tables() {
  printf "$FMT" "measure" "direct" "nginx" "tunnel" "t/direct" "t/nginx"
  row "small responses, req/s (c=$CONNS)" "$d_rps" "$n_rps" "$t_rps"
  row "  p50 latency, us" "$d_p50" "$n_p50" "$t_p50"
  row "  p99 latency, us" "$d_p99" "$n_p99" "$t_p99"
  row "small responses, req/s (c=1)" "$d1_rps" "$n1_rps" "$t1_rps"
  row "  p50 latency, us" "$d1_p50" "$n1_p50" "$t1_p50"
  row "  p99 latency, us" "$d1_p99" "$n1_p99" "$t1_p99"
  row "paced load, req/s (c=10, 10 ms pause)" "$dp_rps" "-" "$tp_rps"
  row "  p50 latency, us" "$dp_p50" "-" "$tp_p50"
  row "  p99 latency, us" "$dp_p99" "-" "$tp_p99"
  row "large response, MB/s" "$BIG_DIRECT" "-" "$BIG_TUNNEL"
  echo
  printf "$CPU_FMT" "CPU per request, us" "client" "edge" "nginx"
  printf "$CPU_FMT" "small responses (c=$CONNS)" "$t_client_cpu" "$t_edge_cpu" "$n_cpu"
  printf "$CPU_FMT" "small responses (c=1)" "$t1_client_cpu" "$t1_edge_cpu" "$n1_cpu"
  printf "$CPU_FMT" "paced load (c=10)" "$tp_client_cpu" "$tp_edge_cpu" "-"
  printf "$CPU_FMT" "inspector on (c=$CONNS)" "$i_client_cpu" "$i_edge_cpu" "-"
  echo
  printf '%-40s %11s %11s %11s %9s\n' "inspector" "off" "on" "" "on/off"
  printf '%-40s %11s %11s %11s %9s\n' "small responses, req/s (c=$CONNS)" "$t_rps" "$i_rps" "" "$(ratio "$i_rps" "$t_rps")"
  printf '%-40s %11s %11s %11s %9s\n' "  p50 latency, us" "$t_p50" "$i_p50" "" "$(ratio "$i_p50" "$t_p50")"
  printf '%-40s %11s %11s %11s %9s\n' "  p99 latency, us" "$t_p99" "$i_p99" "" "$(ratio "$i_p99" "$t_p99")"
  echo "inspector list with 100 full entries ($list_bytes bytes): $l_rps req/s, p50 $l_p50 us, p99 $l_p99 us (c=4)"
  echo "client RSS with 100 entries of 64 KiB bodies each way: $inspected_rss KiB" \
    "(bodies bounded at 100 x 2 x 64 KiB, about 13 MiB)"
  echo "large response: $BIG_TUNNEL_SIZE of $BIG_BYTES bytes through the tunnel"
  echo "client peak RSS: $RSS_BEFORE KiB before the large response, $RSS_PEAK KiB after"
}

summary() {
  local added_t added_n
  added_t=$(minus "$t1_p50" "$d1_p50")
  added_n=$(minus "$n1_p50" "$d1_p50")
  summary_header
  check "req/s at c=$CONNS, tunnel / nginx" "$(ratio "$t_rps" "$n_rps")" ">=" 0.5 x
  check "added p50 at c=1, tunnel / nginx" "$(ratio "$added_t" "$added_n")" "<=" 3 x
  echo "    (added p50 at c=1: tunnel $added_t us, nginx $added_n us; median of $C1_ROUNDS rounds)"
  if [ -n "${p1_t:-}" ]; then
    info "added p50 at c=1, all on one CPU, tunnel / nginx" \
      "$(ratio "$(minus "$p1_t" "$p1_d")" "$(minus "$p1_n" "$p1_d")")x"
    echo "    (one CPU, no wake-up across CPUs: p50 direct $p1_d us, nginx $p1_n us, tunnel $p1_t us)"
  fi
  check "client CPU per request (c=$CONNS)" "$t_client_cpu" "<=" 80 " us"
  check "edge CPU per request (c=$CONNS)" "$t_edge_cpu" "<=" 60 " us"
  echo "    (at c=1: client $t1_client_cpu us, edge $t1_edge_cpu us; nginx $n_cpu us at c=$CONNS," \
    "$n1_cpu us at c=1)"
  check "req/s at c=$CONNS, tunnel / direct" "$(ratio "$t_rps" "$d_rps")" ">=" 0.25 x
  check "paced load p99, tunnel" "$tp_p99" "<" 5000 " us"
  check "client peak RSS streaming the large response" "$RSS_PEAK" "<" 65536 " KiB"
  check "large response bytes through the tunnel" "$BIG_TUNNEL_SIZE" "==" "$BIG_BYTES" ""
}

# --- the run ---

start_origin
start_nginx
if [ "$METRICS" = 1 ]; then
  start_bench_edge --metrics-addr 127.0.0.1:0
  wait_for "$WORK/edge.log" 'metrics at http' 10
  EDGE_METRICS=$(sed -n 's/.*metrics at \(http:[^ ]*\).*/\1/p' "$WORK/edge.log" | head -1)
else
  start_bench_edge
fi
TUNNEL=http://127.0.0.1:$EDGE_PORT
start_bench_client tunnel http "$ORIGIN_PORT"
VANTRO_PID=$CLIENT_PID
HOST=$(link_host tunnel):$EDGE_PORT
start_bench_client inspected http "$ORIGIN_PORT" --inspector-addr 127.0.0.1:0
INSPECTED_PID=$CLIENT_PID
INSPECTED_HOST=$(link_host inspected):$EDGE_PORT
INSPECTOR=$(sed -n 's/.*Inspect: *\(http:[^ ]*\).*/\1/p' "$WORK/inspected.out" | head -1)
if [ "$METRICS" = 1 ]; then
  start_bench_client metered http "$ORIGIN_PORT" --metrics-addr 127.0.0.1:0
  METERED_PID=$CLIENT_PID
  METERED_HOST=$(link_host metered):$EDGE_PORT
  CLIENT_METRICS=$(sed -n 's/.*Metrics: *\(http:[^ ]*\).*/\1/p' "$WORK/metered.out" | head -1)
fi

echo "origin $DIRECT, nginx ${NGINX:-n/a}, tunnel $TUNNEL (Host $HOST)"
echo
large_response
small_runs
pinned_runs
paced_runs
inspector_runs
if [ "$METRICS" = 1 ]; then metrics_runs; fi
tables
if [ "$METRICS" = 1 ]; then metrics_table; fi
summary
