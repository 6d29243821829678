#!/usr/bin/env bash
# What the no-miss rules cost: two server binaries (BEFORE and AFTER) take turns on one
# database. Per turn and side: the poll (GET /api/notifications/poll returning 20 of 100,000
# events, wrk at 16 connections) and an incremental sync that finds nothing new among 110,000
# stored rows (median of 20 requests). Then bench/sync_ingest's first sync and re-sync of
# 110,550 records against each binary. Prints medians and AFTER / BEFORE.
#   bench/convergence_cost.sh [--fsync-off] BEFORE_BINARY AFTER_BINARY
# Environment: WGK_BENCH_SECONDS (5 per poll run), WGK_BENCH_REPS (3 turns),
# WGK_BENCH_BUILD_DIR (where sync_ingest is built, build-bench), WGK_BENCH_INGEST (0 skips
# the sync_ingest part).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh
source bench/lib.sh
bench_mode "$@" && shift
source scripts/ccache-env.sh

before=$(realpath "$1")
after=$(realpath "$2")
DURATION=${WGK_BENCH_SECONDS:-5}
REPS=${WGK_BENCH_REPS:-3}
command -v wrk >/dev/null || { echo "convergence_cost: wrk is needed (apt-get install wrk)" >&2; exit 1; }
bench_build sync_ingest >/dev/null

bench_start_cluster
psql_bench=(psql -h 127.0.0.1 -p "$pgport" -U postgres -qtA -d wgk_bench)

# The newer binary adds its columns first; the older one ignores them.
bench_start_server "$after"
bench_stop_server
seed() {
    "${psql_bench[@]}" -c "
TRUNCATE lists, fields, items, item_values, notifications, api_tokens;
INSERT INTO api_tokens (user_id, token_hash) VALUES (1, encode(sha256('bench-token'::bytea), 'hex'));
INSERT INTO notifications (id, eventtype, entitytype, entityid, listid, createdat)
    SELECT 'n' || g, 'updated', 'item', 'i' || g, 'l1', 1600000000000 + g
    FROM generate_series(1, 100000) g;
INSERT INTO lists (id, name, createdat, updatedat) SELECT 'l' || g, 'L', 1, 1600000000000
    FROM generate_series(1, 50) g;
INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat)
    SELECT 'f' || g, 'F', 'TEXT', 'l' || (g % 50 + 1), g, 1, 1600000000000
    FROM generate_series(1, 500) g;
INSERT INTO items (id, listid, createdat, updatedat) SELECT 'i' || g, 'l' || (g % 50 + 1), 1,
    1600000000000 FROM generate_series(1, 10000) g;
INSERT INTO item_values (id, itemid, fieldid, value, updatedat)
    SELECT 'v' || g, 'i' || (g % 10000 + 1), 'f' || (g % 500 + 1), 'text', 1600000000000
    FROM generate_series(1, 100000) g;
UPDATE lists SET writtenat = 0; UPDATE fields SET writtenat = 0; UPDATE items SET writtenat = 0;
UPDATE item_values SET writtenat = 0;" >/dev/null
    "${psql_bench[@]}" -c "VACUUM ANALYZE" >/dev/null
}
seed
export WGK_BENCH_TOKEN=bench-token
poll_url() { echo "http://127.0.0.1:$port/api/notifications/poll?since=1600000099980&deviceId=bench"; }
resync_ms() {
    local times=() t
    for _ in $(seq 20); do
        t=$(curl -sf -o /dev/null -w '%{time_total}' -H "Authorization: Bearer bench-token" \
            -H 'Content-Type: application/json' -d "{\"lastSyncTimestamp\":$(date +%s%3N)}" \
            "http://127.0.0.1:$port/api/sync")
        times+=("$(awk -v t="$t" 'BEGIN { printf "%.2f", t * 1000 }')")
    done
    median "${times[@]}"
}

bench_warn
declare -A runs
for rep in $(seq "$REPS"); do
    for side in before after; do
        binary=$before
        [ "$side" = after ] && binary=$after
        bench_start_server "$binary"
        wrk -t 1 -c 4 -d 1s -s bench/wrk_auth.lua "$(poll_url)" >/dev/null
        runs[$side.poll]+=" $(wrk -t 2 -c 16 -d "${DURATION}s" -s bench/wrk_auth.lua "$(poll_url)" | wrk_figures | cut -d' ' -f1)"
        runs[$side.empty]+=" $(resync_ms)"
        bench_stop_server
    done
    echo "turn $rep: poll req/s before/after${runs[before.poll]##* } /${runs[after.poll]##* }," \
         "empty incremental sync ms${runs[before.empty]##* } /${runs[after.empty]##* }"
done

ingest_sides=(before after)
[ "${WGK_BENCH_INGEST:-1}" = 0 ] && ingest_sides=()
for side in "${ingest_sides[@]}"; do
    binary=$before
    [ "$side" = after ] && binary=$after
    bench_start_server "$binary"
    echo "sync_ingest, $side:"
    "$build/bench/sync_ingest" "http://127.0.0.1:$port" "$dburl" "$server_pid" | grep -E '^(first|second) sync' | tee "$pgdir/ingest.$side"
    runs[$side.first]=$(awk '/^first sync/ { print $4 }' "$pgdir/ingest.$side")
    runs[$side.second]=$(awk '/^second sync/ { print $4 }' "$pgdir/ingest.$side")
    bench_stop_server
done

echo
bench_header
printf '\n| Figure | before | after | after / before |\n|---|---|---|---|\n'
figures=(poll empty)
[ ${#ingest_sides[@]} -gt 0 ] && figures+=(first second)
for what in "${figures[@]}"; do
    b=$(median ${runs[before.$what]})
    a=$(median ${runs[after.$what]})
    case $what in
        poll) label="poll of 20 new events, req/s (median of $REPS)" ;;
        empty) label="incremental sync, nothing new among 110,000 rows, ms (median of $REPS x 20)" ;;
        first) label="first sync of 110,550 records, s (median of 3)" ;;
        second) label="re-sync of every record, s (median of 3)" ;;
    esac
    printf '| %s | %s | %s | %s |\n' "$label" "$b" "$a" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')"
done
bench_warn
