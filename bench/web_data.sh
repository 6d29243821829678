#!/usr/bin/env bash
# Builds the release server and the web_data bench, starts a private PostgreSQL cluster and the
# server (login disabled) on a fresh database, and times the dashboard feed for 100,000 values
# beside the four database reads it is built from. Figures go to stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh
source bench/lib.sh
bench_mode "$@" && shift

build=${WGK_BENCH_BUILD_DIR:-$root/build-bench-web-data}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWGK_TESTS=OFF >/dev/null
cmake --build "$build" -j "${WGK_BENCH_JOBS:-2}" --target wgkonni-server web_data

bench_start_cluster
bench_start_server "${WGK_BENCH_SERVER:-$build/wgkonni-server}" AUTH_DISABLED=true

bench_header
"$build/bench/web_data" "$dburl" "http://127.0.0.1:$port"
bench_warn
