# Helpers shared by the benchmark scripts (sourced).

# wrk's summary as "requests_per_second p50_ms p99_ms".
wrk_figures() {
    awk '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        /^ +50%/ { p50 = ms($2) }
        /^ +99%/ { p99 = ms($2) }
        /^Requests\/sec:/ { rps = $2 }
        END { printf "%s %.3f %.3f\n", rps, p50, p99 }'
}

# The median of the numbers given as arguments.
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# pgbench's "tps = N (without initial connection time)".
pgbench_tps() { awk '/^tps = / { print $3; exit }'; }

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Bench clusters sync to disk like scripts/run's, so the figures are what an installation gets;
# WGK_BENCH_FSYNC=off trades that for speed. Sets and exports bench_durability (scripts that run
# other bench scripts pass the mode on through WGK_BENCH_FSYNC). A leading --fsync-off argument
# sets WGK_BENCH_FSYNC=off and returns 0, so scripts call it as `bench_mode "$@" && shift`;
# called first, it also rejects a mistyped mode before any build.
bench_mode() {
    local flag=1
    [ "${1:-}" = --fsync-off ] && export WGK_BENCH_FSYNC=off && flag=0
    case ${WGK_BENCH_FSYNC:-on} in
        on) bench_durability="durable (fsync on)" ;;
        off) bench_durability="fsync off" ;;
        *) echo "bench: WGK_BENCH_FSYNC is on (the default) or off, not '$WGK_BENCH_FSYNC'" >&2; exit 2 ;;
    esac
    export bench_durability
    return "$flag"
}

# pg_start with the mode bench_mode chose.
bench_pg_start() {
    bench_mode || true
    if [ "$bench_durability" = "fsync off" ]; then
        pg_start "$1" "$2"
    else
        pg_start "$1" "$2" durable
    fi
}

# A fsync-off figure must not be read as a durable one.
bench_warn() {
    [ "${bench_durability:-}" != "fsync off" ] ||
        echo "WARNING: fsync off: these figures are not what a durable installation gets."
}

# The line that heads every set of figures: when, on what machine, in which mode.
bench_header() {
    local cpu
    cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores${cpu:+ ($cpu)}, PostgreSQL $bench_durability."
    bench_warn
}

# A private cluster with an empty wgk_bench database in a temporary directory; sets pgdir, pgport
# and dburl. It (and a server started by bench_start_server) is stopped when the script exits.
bench_start_cluster() {
    pgdir=$(mktemp -d /tmp/wgk-bench-pg.XXXXXX)
    chmod 755 "$pgdir"
    server_pid=
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
    pgport=$(free_port)
    bench_pg_start "$pgdir" "$pgport"
    pg_as_owner "$PG_BIN/createdb" -h 127.0.0.1 -p "$pgport" -U postgres wgk_bench
    dburl="postgresql://postgres@127.0.0.1:$pgport/wgk_bench"
}

bench_cleanup() {
    # The server ends by a signal, so wait fails; that must not end the clean-up under set -e.
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    pg_stop "$pgdir"
    rm -rf "$pgdir"
}

# bench_build TARGET... configures the release build of the benchmarks (WGK_BENCH_BUILD_DIR,
# default build-bench) and builds the targets; sets build.
bench_build() {
    build=${WGK_BENCH_BUILD_DIR:-$root/build-bench}
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWGK_TESTS=OFF >/dev/null
    cmake --build "$build" -j "${WGK_BENCH_JOBS:-2}" --target "$@"
}

# Stops the server bench_start_server started (it ends by a signal, so wait fails).
bench_stop_server() {
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

# bench_start_server BINARY [NAME=value ...] starts the server on the cluster at a free port with
# only that environment and waits until it listens; sets port and server_pid.
bench_start_server() {
    local binary=$1 log
    shift
    port=$(free_port)
    # A log per server: a script may run several on the cluster.
    log="$pgdir/server-$port.out"
    env -i PATH="$PATH" DATABASE_URL="$dburl" PORT="$port" "$@" "$binary" >"$log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 100); do
        grep -q "listening on" "$log" && break
        sleep 0.1
    done
    grep -q "listening on" "$log" || { cat "$log" >&2; exit 1; }
}
