#!/usr/bin/env bash
# What the metrics counters cost on the request path: two server binaries (BEFORE and AFTER),
# taking turns on one database, loaded with wrk on GET /health (64 connections) and on a
# token-guarded read, GET /api/lists/{id} (16 connections). Prints the median requests/s of
# each and the ratio AFTER / BEFORE.
#   bench/ops_overhead.sh [--fsync-off] BEFORE_BINARY AFTER_BINARY
# Environment: WGK_BENCH_SECONDS (5 per run), WGK_BENCH_REPS (5 turns).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh
source bench/lib.sh
bench_mode "$@" && shift

before=$(realpath "$1")
after=$(realpath "$2")
DURATION=${WGK_BENCH_SECONDS:-5}
REPS=${WGK_BENCH_REPS:-5}
command -v wrk >/dev/null || { echo "ops_overhead: wrk is needed (apt-get install wrk)" >&2; exit 1; }

bench_start_cluster
bench_start_server "$before"
psql -h 127.0.0.1 -p "$pgport" -U postgres -qtA -d wgk_bench -c "
INSERT INTO api_tokens (user_id, token_hash) VALUES (1, encode(sha256('bench-token'::bytea), 'hex'));
INSERT INTO lists (id, name, createdat, updatedat) VALUES ('bench-l', 'Bench', 1, 1);" >/dev/null
bench_stop_server
export WGK_BENCH_TOKEN=bench-token

rps() { wrk -t 2 -c "$1" -d "${DURATION}s" --latency "${@:3}" "$2" | wrk_figures | cut -d' ' -f1; }

bench_warn
declare -A runs
for rep in $(seq "$REPS"); do
    for side in before after; do
        binary=$before
        [ "$side" = after ] && binary=$after
        bench_start_server "$binary"
        # Warm the pool and the caches first.
        wrk -t 1 -c 4 -d 1s -s bench/wrk_auth.lua "http://127.0.0.1:$port/api/lists/bench-l" >/dev/null
        runs[$side.health]+=" $(rps 64 "http://127.0.0.1:$port/health")"
        runs[$side.read]+=" $(rps 16 "http://127.0.0.1:$port/api/lists/bench-l" -s bench/wrk_auth.lua)"
        bench_stop_server
    done
    echo "turn $rep: health before/after${runs[before.health]##* } / ${runs[after.health]##* }," \
         "read ${runs[before.read]##* } / ${runs[after.read]##* }"
done

echo
bench_header
# The median of the turn-by-turn ratios as well: taken in pairs, they hold up better when the
# machine's speed drifts during the run.
printf '\n| Route | before req/s (median of %s) | after req/s | after / before | median of paired ratios |\n|---|---|---|---|---|\n' "$REPS"
for what in health read; do
    b=$(median ${runs[before.$what]})
    a=$(median ${runs[after.$what]})
    read -r -a bs <<<"${runs[before.$what]}"
    read -r -a as <<<"${runs[after.$what]}"
    pairs=()
    for i in "${!bs[@]}"; do pairs+=("$(awk -v a="${as[$i]}" -v b="${bs[$i]}" 'BEGIN { printf "%.3f", a / b }')"); done
    label="GET /health"
    [ "$what" = read ] && label="GET /api/lists/{id}"
    printf '| %s | %s | %s | %s | %s |\n' "$label" "$b" "$a" \
        "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')" "$(median "${pairs[@]}")"
done
bench_warn
