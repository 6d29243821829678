#!/usr/bin/env bash
# The list digest routes on a durable cluster: the server's time (its request log's duration)
# for GET /api/lists/{id}/digest of a list of 10,000 values (1,000 items x 10 fields) and of one
# of 100,000 values (10,000 items x 10 fields), and for POST /api/digests of both lists at once.
# Figures go to stdout: median, 90th percentile and maximum of WGK_BENCH_RUNS (20) requests,
# after 3 warm-up requests each.
#   bench/digest.sh [--fsync-off]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh
source bench/lib.sh
bench_mode "$@" && shift

RUNS=${WGK_BENCH_RUNS:-20}
bench_build wgkonni-server
server=${WGK_BENCH_SERVER:-$build/wgkonni-server}

bench_start_cluster
bench_start_server "$server" REQUEST_LOG=true
log="$pgdir/server-$port.out"
psql_bench=(psql -h 127.0.0.1 -p "$pgport" -U postgres -qtA -d wgk_bench)
# A list of n items x 10 fields, one value per cell; value text of a usual length.
seed() {
    local list=$1 items=$2
    "${psql_bench[@]}" -c "
INSERT INTO lists (id, name, createdat, updatedat) VALUES ('$list', 'Bench $list', 1, 1);
INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat)
SELECT '$list-f' || f, 'Field ' || f, 'TEXT', '$list', f, 1, 1 FROM generate_series(1, 10) f;
INSERT INTO items (id, listid, createdat, updatedat)
SELECT '$list-i' || i, '$list', i, i FROM generate_series(1, $items) i;
INSERT INTO item_values (id, itemid, fieldid, value, updatedat)
SELECT '$list-v' || i || '-' || f, '$list-i' || i, '$list-f' || f, 'value ' || i || ' of field ' || f, i
FROM generate_series(1, $items) i, generate_series(1, 10) f;" >/dev/null
}
"${psql_bench[@]}" -c "INSERT INTO api_tokens (user_id, token_hash)
VALUES (1, encode(sha256('bench-token'::bytea), 'hex'))" >/dev/null
seed small 1000
seed large 10000
"${psql_bench[@]}" -c "VACUUM ANALYZE" >/dev/null

auth="Authorization: Bearer bench-token"
request() {
    case $1 in
        small | large) curl -sf -o /dev/null -H "$auth" "http://127.0.0.1:$port/api/lists/$1/digest" ;;
        batch) curl -sf -o /dev/null -H "$auth" -H 'Content-Type: application/json' \
            -d '{"listIds":["small","large"]}' "http://127.0.0.1:$port/api/digests" ;;
    esac
}
# The durations of the request log's lines after line $1, once $2 of them are there.
durations() {
    local from=$1 want=$2
    for _ in $(seq 1 100); do
        [ "$(tail -n +"$((from + 1))" "$log" | grep -c '^\[request\]')" -ge "$want" ] && break
        sleep 0.05
    done
    tail -n +"$((from + 1))" "$log" | grep '^\[request\]' | sed -n 's/.*duration_ms=\([0-9.]*\).*/\1/p'
}

bench_header
echo "Server time of the digest routes, ms ($RUNS requests, one at a time):"
printf '%-44s %8s %8s %8s\n' "request" "median" "p90" "max"
for what in small large batch; do
    for _ in 1 2 3; do request "$what"; done
    from=$(wc -l <"$log")
    for _ in $(seq 1 "$RUNS"); do request "$what"; done
    mapfile -t ms < <(durations "$from" "$RUNS")
    sorted=$(printf '%s\n' "${ms[@]}" | sort -g)
    p90=$(echo "$sorted" | awk -v n="${#ms[@]}" 'NR == int(n * 0.9 + 0.5) { print; exit }')
    max=$(echo "$sorted" | tail -1)
    case $what in
        small) label="GET digest, 10,000 values (11,011 rows)" ;;
        large) label="GET digest, 100,000 values (110,011 rows)" ;;
        batch) label="POST /api/digests, both lists" ;;
    esac
    printf '%-44s %8s %8s %8s\n' "$label" "$(median "${ms[@]}")" "$p90" "$max"
done
bench_warn
