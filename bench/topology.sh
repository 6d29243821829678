#!/usr/bin/env bash
# Several processes beside one: the same total number of threads as one process, or split over
# three processes on the same database, both behind HAProxy on loopback, for reads
# (GET /api/lists/{id}) and writes (POST /api/items/values, a value of its own per request), with
# the database's own rate for the same statements (pgbench) in the same run. Figures to stdout.
#   bench/topology.sh [--fsync-off]
# Environment: WGK_BENCH_SERVER (a server binary to measure instead of this build's),
# WGK_BENCH_THREADS (6 in all), WGK_BENCH_CONNS (64), WGK_BENCH_SECONDS (8 per run),
# WGK_BENCH_REPS (3, in turns; the median is shown).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh
source scripts/topology-lib.sh
source bench/lib.sh
bench_mode "$@" && shift

DURATION=${WGK_BENCH_SECONDS:-8}
REPS=${WGK_BENCH_REPS:-3}
THREADS=${WGK_BENCH_THREADS:-6}
CONNS=${WGK_BENCH_CONNS:-64}
[ $((THREADS % 3)) -eq 0 ] || { echo "topology.sh: WGK_BENCH_THREADS must divide by 3" >&2; exit 2; }
scripts/deps
bench_build wgkonni-server
server=${WGK_BENCH_SERVER:-$build/wgkonni-server}

bench_start_cluster
bench_start_server "$server" WGK_THREADS="$THREADS"
one_port=$port one_pid=$server_pid
three_ports=() three_pids=()
for _ in 1 2 3; do
    bench_start_server "$server" WGK_THREADS=$((THREADS / 3))
    three_ports+=("$port") three_pids+=("$server_pid")
done
server_pid=
psql -h 127.0.0.1 -p "$pgport" -U postgres -qtA -d wgk_bench -c "
INSERT INTO api_tokens (user_id, token_hash) VALUES (1, encode(sha256('bench-token'::bytea), 'hex'));
INSERT INTO lists (id, name, createdat, updatedat) VALUES ('bench-l', 'Bench', 1, 1);
INSERT INTO fields (id, name, fieldtype, listid, \"order\", createdat, updatedat) VALUES ('bench-f', 'F', 'TEXT', 'bench-l', 0, 1, 1);
INSERT INTO items (id, listid, createdat, updatedat) VALUES ('bench-i', 'bench-l', 1, 1);" >/dev/null
export WGK_BENCH_TOKEN=bench-token

one_lb=$(free_port) three_lb=$(free_port)
topology_haproxy_config "$one_lb" "$(free_port)" "$one_port" >"$pgdir/one.cfg"
topology_haproxy_config "$three_lb" "$(free_port)" "${three_ports[@]}" >"$pgdir/three.cfg"
haproxy -f "$pgdir/one.cfg" -db >"$pgdir/one.log" 2>&1 &
one_lb_pid=$!
haproxy -f "$pgdir/three.cfg" -db >"$pgdir/three.log" 2>&1 &
three_lb_pid=$!
stop_all() {
    kill "$one_lb_pid" "$three_lb_pid" "$one_pid" "${three_pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    bench_cleanup
}
trap stop_all EXIT
for lb in "$one_lb" "$three_lb"; do
    for _ in $(seq 100); do
        curl -fsS -o /dev/null "http://127.0.0.1:$lb/ready" 2>/dev/null && break
        sleep 0.1
    done
done
# Two passing checks bring each of the three into rotation.
sleep 1

run_wrk() {  # lua url
    local out
    out=$(wrk -t 2 -c "$CONNS" -d "${DURATION}s" --latency -s "$1" "$2")
    # A rate of failed replies is no rate: say so rather than count it.
    if grep -q 'Non-2xx' <<<"$out"; then
        echo "topology.sh: $2: $(grep 'Non-2xx' <<<"$out")" >&2
    fi
    wrk_figures <<<"$out"
}
measure() {  # label lua path pgbench-sql
    local one=() three=() db=() r
    for _ in $(seq "$REPS"); do
        read -r r _ _ < <(run_wrk "$2" "http://127.0.0.1:$one_lb$3")
        one+=("$r")
        read -r r _ _ < <(run_wrk "$2" "http://127.0.0.1:$three_lb$3")
        three+=("$r")
        db+=("$(/usr/lib/postgresql/15/bin/pgbench -h 127.0.0.1 -p "$pgport" -U postgres -n \
            -c "$CONNS" -j 2 -T "$DURATION" -f "$4" wgk_bench 2>>"$pgdir/pgbench.err" |
            pgbench_tps || true)")
    done
    local o t d
    o=$(median "${one[@]}") t=$(median "${three[@]}") d=$(median "${db[@]}")
    echo "| $1 | $o | $t | $(ratio "$t" "$o") | $d | $(ratio "$o" "$d") | $(ratio "$t" "$d") |"
}

bench_header
echo
echo "$THREADS threads in all, $CONNS connections, through HAProxy; median of $REPS runs of ${DURATION} s."
echo
echo "| route | 1 process req/s | 3 processes req/s | 3 / 1 | pgbench tps | 1 / pgbench | 3 / pgbench |"
echo "|---|---|---|---|---|---|---|"
measure "GET /api/lists/{id}" bench/wrk_auth.lua /api/lists/bench-l bench/pgbench_read.sql
measure "POST /api/items/values" bench/wrk_value_rows.lua /api/items/values bench/pgbench_value_rows.sql
if [ -s "$pgdir/pgbench.err" ]; then
    echo "pgbench: $(grep -m 1 -v '^$' "$pgdir/pgbench.err")"
fi
bench_warn
