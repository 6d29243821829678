#!/usr/bin/env bash
# POST /api/items/values beside the same statements in pgbench, at 16 and 64 connections, on a
# durable cluster: first alone, then with 1,000 event streams and 100 long polls open on a second
# server process on the same database, which every write has to reach. Figures go to stdout.
#   bench/busy_writes.sh [--fsync-off]
# With WGK_BENCH_LISTENER_CPUS (a taskset list such as 9-14) the second process and the
# listeners' client run on those CPUs, as if on a machine of their own; run the script itself
# under taskset on the others (taskset -c 0-8 bench/busy_writes.sh), so that the writes,
# PostgreSQL, wrk and pgbench keep to those.
# Environment: WGK_BENCH_SERVER (a server binary to measure instead of this build's),
# WGK_BENCH_SECONDS (8 per run), WGK_BENCH_REPS (3, the median is shown), WGK_BENCH_STREAMS
# (1000), WGK_BENCH_POLLS (100), WGK_BENCH_READERS (4 client threads that read them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh
source bench/lib.sh
bench_mode "$@" && shift

DURATION=${WGK_BENCH_SECONDS:-8}
REPS=${WGK_BENCH_REPS:-3}
bench_build wgkonni-server hold_listeners
server=${WGK_BENCH_SERVER:-$build/wgkonni-server}
# Every stream and long poll is a socket on both ends.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bench_start_cluster
bench_start_server "$server"
writer_port=$port writer_pid=$server_pid
listener_cpus=${WGK_BENCH_LISTENER_CPUS:-}
pin=() listener_env=()
if [ -n "$listener_cpus" ]; then
    pin=(taskset -c "$listener_cpus")
    listener_env=(WGK_THREADS="$(taskset -c "$listener_cpus" nproc)")
fi
bench_start_server "$server" "${listener_env[@]}"
listeners_port=$port listeners_pid=$server_pid
[ -n "$listener_cpus" ] && taskset -a -p -c "$listener_cpus" "$listeners_pid" >/dev/null
psql -h 127.0.0.1 -p "$pgport" -U postgres -qtA -d wgk_bench -c "
INSERT INTO api_tokens (user_id, token_hash) VALUES (1, encode(sha256('bench-token'::bytea), 'hex'));
INSERT INTO lists (id, name, createdat, updatedat) VALUES ('bench-l', 'Bench', 1, 1);
INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) VALUES ('bench-f', 'F', 'TEXT', 'bench-l', 0, 1, 1);
INSERT INTO items (id, listid, createdat, updatedat) VALUES ('bench-i', 'bench-l', 1, 1);" >/dev/null
export WGK_BENCH_TOKEN=bench-token
holder_pid=
stop_all() {
    [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null || true
    kill "$writer_pid" "$listeners_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    server_pid=
    bench_cleanup
}
trap stop_all EXIT

# Median req/s of the route and median tps of pgbench, REPS runs each, in turns. One value
# written by every request (its row lock orders them) or a value of its own per request.
measure() {  # conns listeners rows
    local ours=() theirs=() r lua=bench/wrk_value.lua sql=bench/pgbench_value.sql
    [ "$3" = "one each" ] && lua=bench/wrk_value_rows.lua sql=bench/pgbench_value_rows.sql
    for _ in $(seq "$REPS"); do
        read -r r _ _ < <(wrk -t 2 -c "$1" -d "${DURATION}s" --latency -s "$lua" \
            "http://127.0.0.1:$writer_port/api/items/values" | wrk_figures)
        ours+=("$r")
        # pgbench ends non-zero when a client aborted; its rate still counts, the reason is kept.
        theirs+=("$(/usr/lib/postgresql/15/bin/pgbench -h 127.0.0.1 -p "$pgport" -U postgres -n \
            -c "$1" -j 2 -T "$DURATION" -f "$sql" wgk_bench 2>>"$pgdir/pgbench.err" |
            pgbench_tps || true)")
    done
    local o t
    o=$(median "${ours[@]}") t=$(median "${theirs[@]}")
    echo "| $1 | $2 | $3 | $o | $t | $(ratio "$o" "$t") |"
}
measure_all() {  # listeners
    for rows in "the same" "one each"; do
        measure 16 "$1" "$rows"
        measure 64 "$1" "$rows"
    done
}

bench_header
echo
echo "| connections | listeners on the second process | value rows | route req/s | pgbench tps | ratio |"
echo "|---|---|---|---|---|---|"
measure_all none
# From now: the listeners wait for new changes, as devices that are up to date do.
now=$(psql -h 127.0.0.1 -p "$pgport" -U postgres -qtA -d wgk_bench \
    -c "SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint")
"${pin[@]}" "$build/bench/hold_listeners" 127.0.0.1 "$listeners_port" bench-token \
    "${WGK_BENCH_STREAMS:-1000}" "${WGK_BENCH_POLLS:-100}" "$now" "${WGK_BENCH_READERS:-4}" \
    >"$pgdir/holder.out" 2>&1 &
holder_pid=$!
for _ in $(seq 100); do
    grep -q holding "$pgdir/holder.out" && break
    sleep 0.1
done
sleep 2
listeners="${WGK_BENCH_STREAMS:-1000} streams, ${WGK_BENCH_POLLS:-100} long polls"
[ -n "$listener_cpus" ] && listeners+=" (CPUs $listener_cpus)"
measure_all "$listeners"
kill "$holder_pid" 2>/dev/null || echo "busy_writes: the listeners' client ended early" >&2
wait "$holder_pid" 2>/dev/null || true
holder_pid=
echo
echo "listeners: $(tail -n 1 "$pgdir/holder.out")"
if grep -q aborted "$pgdir/pgbench.err" 2>/dev/null; then
    echo "pgbench: $(grep -m 1 aborted "$pgdir/pgbench.err")"
fi
bench_warn
