#!/usr/bin/env bash
# `make demo`: an HTTP tunnel on this machine, end to end. Installs what is missing, builds,
# starts the development edge on loopback and a small local web app, runs `vantro http` against
# the app and prints the public URL to open. Ctrl+C stops everything.
#
#   DEMO_PORT   the edge's port (default 8080)
#   BUILD_DIR   build directory (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

DEMO_PORT="${DEMO_PORT:-8080}"
BUILD_DIR="${BUILD_DIR:-build}"
TOKEN="demo-token"

./scripts/install-deps
[ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target vantro vantro-edge

work="$(mktemp -d)"
pids=()
vantro_pid=""
cleanup() {
  trap - INT TERM EXIT
  # vantro first, so that it says goodbye to the edge while the edge still listens. The others
  # get SIGTERM: background jobs of a script ignore SIGINT.
  if [ -n "$vantro_pid" ]; then kill -INT "$vantro_pid" 2>/dev/null || true; wait "$vantro_pid" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup INT TERM EXIT

"$BUILD_DIR/vantro-edge" --listen "127.0.0.1:$DEMO_PORT" --domain localhost --token "$TOKEN" \
  >"$work/edge.log" 2>&1 &
edge_pid=$!
pids+=("$edge_pid")
node tests/peers/local_web_app.js 0 >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")

wait_for() {  # file pattern what
  for _ in $(seq 1 100); do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo: $3 did not start:" >&2
  cat "$1" >&2
  exit 1
}
wait_for "$work/app.log" "^listening " "the local web app"
app_port="$(sed -n 's/^listening //p' "$work/app.log")"
for _ in $(seq 1 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$DEMO_PORT/" 2>/dev/null; then break; fi
  if ! kill -0 "$edge_pid" 2>/dev/null; then echo "demo: vantro-edge did not start:" >&2; cat "$work/edge.log" >&2; exit 1; fi
  sleep 0.1
done

VANTRO_TOKEN="$TOKEN" VANTRO_NO_UPDATE=1 "$BUILD_DIR/vantro" http "$app_port" \
  --server "http://127.0.0.1:$DEMO_PORT" --inspector >"$work/vantro.out" 2>"$work/vantro.log" &
vantro_pid=$!
tail -n +1 -f "$work/vantro.out" &
tail_pid=$!
pids=("$tail_pid" "${pids[@]}")

wait_for "$work/vantro.out" "Your link: " "vantro http"
host="$(sed -n 's/.*Your link: https:\/\///p' "$work/vantro.out" | head -n 1)"
inspect="$(sed -n 's/.*Inspect: *\(http:[^ ]*\).*/\1/p' "$work/vantro.out" | head -n 1)"
cat <<MSG

  ----------------------------------------------------------------
  Open http://$host:$DEMO_PORT/ in your browser
  (or: curl http://$host:$DEMO_PORT/echo)
  Watch the requests arrive in the inspector: ${inspect:-(off: port 4040 is taken)}

  The edge runs on 127.0.0.1:$DEMO_PORT, the app on 127.0.0.1:$app_port.
  Press Ctrl+C to stop everything.
  ----------------------------------------------------------------
MSG
wait "$vantro_pid" || true
