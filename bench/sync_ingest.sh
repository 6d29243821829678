#!/usr/bin/env bash
# Builds the release server and the sync_ingest bench, starts a private PostgreSQL cluster and
# the server on a fresh database, and runs the bench against both. Figures go to stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh

build=${WGK_BENCH_BUILD_DIR:-$root/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWGK_TESTS=OFF >/dev/null
cmake --build "$build" -j "${WGK_BENCH_JOBS:-2}" --target wgkonni-server sync_ingest

pgdir=$(mktemp -d /tmp/wgk-bench-pg.XXXXXX)
chmod 755 "$pgdir"
server_pid=
cleanup() {
    # The server ends by a signal, so wait fails; that must not end the clean-up under set -e.
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true; fi
    pg_stop "$pgdir"
    rm -rf "$pgdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
pgport=$(free_port)
pg_start "$pgdir" "$pgport"
pg_as_owner "$PG_BIN/createdb" -h 127.0.0.1 -p "$pgport" -U postgres wgk_bench
dburl="postgresql://postgres@127.0.0.1:$pgport/wgk_bench"

port=$(free_port)
log="$pgdir/server.out"
env -i PATH="$PATH" DATABASE_URL="$dburl" PORT="$port" "$build/wgkonni-server" >"$log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
    grep -q "listening on" "$log" && break
    sleep 0.1
done
grep -q "listening on" "$log" || { cat "$log" >&2; exit 1; }

"$build/bench/sync_ingest" "http://127.0.0.1:$port" "$dburl" "$server_pid"
