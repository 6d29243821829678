#!/usr/bin/env bash
# Builds the release server and the sync_ingest bench, starts a private PostgreSQL cluster and
# the server on a fresh database, and runs the bench against both. Figures go to stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh
source bench/lib.sh
bench_mode "$@" && shift

bench_build wgkonni-server sync_ingest

bench_start_cluster
bench_start_server "${WGK_BENCH_SERVER:-$build/wgkonni-server}"

bench_header
"$build/bench/sync_ingest" "http://127.0.0.1:$port" "$dburl" "$server_pid"
bench_warn
