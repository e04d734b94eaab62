#!/usr/bin/env bash
# Resident memory per idle keep-alive connection, and requests per second, of
# the gateway's HTTP server with a trivial handler (bench_http_server).
#
#   bench/http/run.sh [connections (10000)] [build directory (build)] [wrk seconds (10)]
#
# Target: 10 000 idle connections held under 200 MB resident.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
n=${1:-10000}
build=${2:-$root/build}
seconds=${3:-10}

# Both the server and the holder keep one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < n + 100 )); then
  echo "open-files limit $(ulimit -n) is too low for $n connections" >&2
  exit 1
fi

cmake --build "$build" -j2 --target bench_http_server bench_http_hold >/dev/null

work=$(mktemp -d)
server_pid=""
hold_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/settings.yaml" <<YAML
server:
  address: "127.0.0.1:0"
  idleTimeout: 600s
  readTimeout: 600s
YAML
"$build/bench/http/bench_http_server" "$work/settings.yaml" > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/server.out" && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$work/server.out" | head -1)
[ -n "$port" ] || { cat "$work/server.out"; exit 1; }

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }

# Warm up the I/O threads and allocators, then take the baseline.
wrk -t1 -c4 -d1s "http://127.0.0.1:$port/" >/dev/null
base=$(rss_kb)

mkfifo "$work/hold.in"
"$build/bench/http/bench_http_hold" 127.0.0.1 "$port" "$n" < "$work/hold.in" > "$work/hold.out" &
hold_pid=$!
exec 3> "$work/hold.in"
for _ in $(seq 600); do
  grep -q "^held" "$work/hold.out" && break
  sleep 0.1
done
held_line=$(cat "$work/hold.out")
[ -n "$held_line" ] || { echo "the connections were not all answered in time" >&2; exit 1; }
sleep 1
loaded=$(rss_kb)
held=$(awk '{print $2}' <<<"$held_line")

echo "connections: $held_line"
echo "resident before: $((base / 1024)) MB, with $held idle connections: $((loaded / 1024)) MB"
if (( held > 0 )); then
  echo "per connection: $(( (loaded - base) * 1024 / held )) bytes"
fi
if (( loaded < 200 * 1024 )); then
  echo "target (under 200 MB with the connections held): met"
else
  echo "target (under 200 MB with the connections held): MISSED"
fi

echo "== wrk, $seconds s, 2 threads, 100 connections, with the idle connections still held"
wrk -t2 -c100 -d"${seconds}s" "http://127.0.0.1:$port/"
