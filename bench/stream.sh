#!/usr/bin/env bash
# Builds the release server and the stream_fanout bench, starts a private PostgreSQL cluster and
# the server on a fresh database, and measures the notification stream's fan-out: latency from a
# write to its event on every open stream, memory per idle stream, database transactions per
# write and write throughput, each with and without the streams; then the CPU the kernel alone
# needs to move the streams' bytes at 90% of the write rate without streams, through as many
# loopback sockets with no server in between. Figures go to stdout.
# Environment: WGK_BENCH_STREAMS (1000), WGK_BENCH_WRITES (6000 per throughput run: long
# against the 100 ms a burst of events may wait, so that the run pays for its own delivery),
# WGK_BENCH_SERVER (a server binary to measure instead of this build's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh
source bench/lib.sh
bench_mode "$@" && shift

bench_build wgkonni-server stream_fanout loopback_fanout

# Every stream is a socket on both ends.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

server=${WGK_BENCH_SERVER:-$build/wgkonni-server}
bench_start_cluster
# A second process on the database writes every other latency marker.
bench_start_server "$server"
other_port=$port other_pid=$server_pid
bench_start_server "$server"

bench_header
out=$("$build/bench/stream_fanout" 127.0.0.1 "$port" "$dburl" "$server_pid" \
    "${WGK_BENCH_STREAMS:-1000}" "${WGK_BENCH_WRITES:-6000}" "$other_port")
echo "$out"
bench_stop_server
kill "$other_pid" && wait "$other_pid" 2>/dev/null || true
rate=$(echo "$out" | awk '/^stream bytes at 0.9x/ { print $(NF - 1) }')
"$build/bench/loopback_fanout" "${WGK_BENCH_STREAMS:-1000}" "$rate" 16384 5
bench_warn
