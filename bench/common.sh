# Helpers shared by the tunnel benchmarks (bench/tcp_tunnel.sh, bench/http_tunnel.sh); sourced,
# not run. They expect WORK (a temporary directory) and the PIDS array to exist.

# Any command that stops the run says where, instead of the script vanishing under `set -e`.
# A benchmark never fails a build: an unmet target is reported, only a broken run exits non-zero.
on_error() {  # status, line, command
  echo "${0##*/}: line $2: '$3' failed with status $1" >&2
}
trap 'on_error $? $LINENO "$BASH_COMMAND"' ERR

die() { echo "${0##*/}: $*" >&2; exit 1; }
warn() { echo "${0##*/}: warning: $*" >&2; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # file, text, seconds
  local _
  for _ in $(seq 1 $(($3 * 10))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  exit 1
}

# True once something accepts on 127.0.0.1:port; false after `seconds` or when `pid` has exited.
wait_port() {  # port, seconds, pid
  local _
  for _ in $(seq 1 $(($2 * 10))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# wrk's durations (1.23ms, 456.00us, 1.02s) in microseconds.
to_us() { awk '{ v=$1; if (v ~ /us$/) { sub(/us/,"",v); print v+0 } else if (v ~ /ms$/) { sub(/ms/,"",v); print v*1000 } else if (v ~ /s$/) { sub(/s/,"",v); print v*1000000 } }'; }

# One nginx process that is its own worker (no master), so its CPU is that of one process, with
# the given directives in its server block on a free loopback port. Connections from wrk are
# kept for the whole run (keepalive_requests raised). Sets NGINX (its base URL; "" when nginx
# cannot run, so that the caller's column reads n/a) and NGINX_PID.
run_nginx() {  # server directives
  NGINX=""
  NGINX_PID=""
  [ -x "$NGINX_BIN" ] || { warn "$NGINX_BIN is missing (scripts/install-deps): its column is n/a"; return 0; }
  local port dir=$WORK/nginx
  port=$(free_port)
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;

events {
  worker_connections 4096;
}

http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;

  server {
    listen 127.0.0.1:$port;
    $1
  }
}
EOF
  "$NGINX_BIN" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout.log" 2>&1 &
  NGINX_PID=$!
  PIDS+=($NGINX_PID)
  if wait_port "$port" 10 "$NGINX_PID"; then
    NGINX=http://127.0.0.1:$port
  else
    warn "nginx did not start (its column is n/a):"; cat "$dir/stdout.log" "$dir/error.log" >&2 2>/dev/null || true
    NGINX_PID=""
  fi
}

is_num() { [[ "$1" =~ ^-?[0-9]+(\.[0-9]+)?$ ]]; }

ratio() {  # a / b with two decimals, "n/a" when either is missing or b <= 0
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a !~ /^-?[0-9.]+$/ || b !~ /^-?[0-9.]+$/ || b + 0 <= 0) print "n/a"; else printf "%.2f\n", a / b }'
}

minus() {  # a - b with one decimal, "n/a" when either is missing
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a !~ /^-?[0-9.]+$/ || b !~ /^-?[0-9.]+$/) print "n/a"; else printf "%.1f\n", a - b }'
}

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# RSS once it stops moving: two reads 200 ms apart that agree, or whatever it is after 5 s.
rss_settled_kib() {  # pid
  local prev now _
  prev=$(rss_kib "$1")
  now=$prev
  for _ in $(seq 1 25); do
    sleep 0.2
    now=$(rss_kib "$1")
    [ "$now" = "$prev" ] && break
    prev=$now
  done
  echo "$now"
}

# CPU time of a whole process (all its threads): utime + stime, fields 14 and 15 of
# /proc/PID/stat, in clock ticks. The command name (field 2) may hold spaces, so the fields are
# counted after its closing parenthesis. "n/a" when the process is gone.
CLK_TCK=$(getconf CLK_TCK)
cpu_ticks() {  # pid
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo n/a; return 0; }
  echo "${stat##*) }" | awk '{print $12 + $13}'
}

# CPU microseconds per operation between two cpu_ticks readings, and the resolution of that
# figure (one clock tick spread over the operations), as "value resolution".
cpu_us_per() {  # ticks before, ticks after, operations
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$CLK_TCK" 'BEGIN {
    if (a !~ /^[0-9]+$/ || b !~ /^[0-9]+$/ || n !~ /^[0-9]+$/ || n == 0) { print "n/a n/a"; exit }
    printf "%.1f %.1f\n", (b - a) / hz * 1e6 / n, 1e6 / hz / n }'
}

# One line of a summary block: the figure, the target and whether it is met.
check() {  # label, value, operator (<=, <, >=, ==), limit, unit
  local verdict value=$2
  is_num "$value" && value=$2$5
  verdict=$(awk -v v="$2" -v op="$3" -v l="$4" 'BEGIN {
    if (v !~ /^-?[0-9.]+$/) { print "n/a"; exit }
    v += 0; l += 0
    ok = op == "<=" ? v <= l : op == "<" ? v < l : op == ">=" ? v >= l : v == l
    print ok ? "met" : "NOT MET" }')
  printf '  %-46s %12s   %-2s %-10s %s\n' "$1" "$value" "$3" "$4$5" "$verdict"
}
summary_header() {
  echo
  printf '  %-46s %12s   %-13s %s\n' "summary (noisy while the machine is busy)" "value" "target" "verdict"
}
info() {  # label, value (no target)
  printf '  %-46s %12s\n' "$1" "$2"
}

# vantro-edge ($EDGE) on a free loopback port, with the benchmark token and any further
# arguments. Sets EDGE_PORT, EDGE_PID.
start_bench_edge() {
  EDGE_PORT=$(free_port)
  "$EDGE" --listen 127.0.0.1:"$EDGE_PORT" --domain localhost --token bench-token "$@" >"$WORK/edge.log" 2>&1 &
  EDGE_PID=$!
  PIDS+=($EDGE_PID)
  wait_port "$EDGE_PORT" 10 "$EDGE_PID" || { cat "$WORK/edge.log" >&2; die "vantro-edge did not start"; }
}

# One `vantro` command ($VANTRO) against that edge, with a throwaway home and the benchmark token;
# its output goes to NAME.out and NAME.err. Returns once the tunnel is up. Sets CLIENT_PID.
start_bench_client() {  # name, vantro arguments...
  local name=$1; shift
  HOME="$WORK" APPDATA="$WORK" VANTRO_TOKEN=bench-token VANTRO_NO_UPDATE=1 NO_COLOR=1 \
    "$VANTRO" "$@" --server "http://127.0.0.1:$EDGE_PORT" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  CLIENT_PID=$!
  PIDS+=($CLIENT_PID)
  wait_for "$WORK/$name.out" 'Press Ctrl+C to stop.' 30
}

# The public host name a client printed ("Your link: https://NAME").
link_host() { sed -n 's/.*Your link: https:\/\///p' "$WORK/$1.out" | head -1; }

stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
