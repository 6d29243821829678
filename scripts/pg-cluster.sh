# Sourced by the scripts: start and stop a private PostgreSQL 15 cluster.
# pg_start DIR PORT [durable] starts (creating it the first time) a cluster in DIR listening on
# 127.0.0.1:PORT with its socket in DIR; pg_stop DIR stops it. As root the server runs as the
# postgres user. Only a cluster started with "durable" syncs its writes to disk: the throw-away
# test clusters trade that for speed (bench clusters only when asked, see bench/lib.sh).

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

pg_as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

pg_start() {
    local dir=$1 port=$2 durable=${3:-}
    local nosync=(--no-sync) fsync=off
    [ "$durable" = durable ] && nosync=() && fsync=on
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
        pg_as_owner "$PG_BIN/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 "${nosync[@]}" >"$dir/initdb.log" 2>&1 ||
            { cat "$dir/initdb.log" >&2; return 1; }
    fi
    pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=$fsync -c max_connections=200" start >/dev/null ||
        { tail -n 20 "$dir/server.log" >&2; return 1; }
}

# pg_start_pair DIR PRIMARY_PORT STANDBY_PORT starts a durable primary in DIR/primary and a hot
# standby of it in DIR/standby that the primary waits for at every commit until the change is
# applied there (synchronous_commit = remote_apply), so a write acknowledged by the primary is
# readable on the standby once it is promoted.
pg_start_pair() {
    local dir=$1 primaryPort=$2 standbyPort=$3
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    pg_start "$dir/primary" "$primaryPort" durable || return 1
    if [ ! -f "$dir/standby/data/PG_VERSION" ]; then
        mkdir -p "$dir/standby"
        [ "$(id -u)" -eq 0 ] && chown postgres "$dir/standby"
        pg_as_owner "$PG_BIN/pg_basebackup" -D "$dir/standby/data" -R -X stream -c fast \
            -d "host=127.0.0.1 port=$primaryPort user=postgres application_name=standby" \
            >"$dir/standby/basebackup.log" 2>&1 || { cat "$dir/standby/basebackup.log" >&2; return 1; }
        # A promotion is noticed at the next attempt to reach the lost primary: retry often.
        echo "wal_retrieve_retry_interval = '100ms'" >>"$dir/standby/data/postgresql.auto.conf"
    fi
    pg_start "$dir/standby" "$standbyPort" durable || return 1
    pg_as_owner "$PG_BIN/psql" -h 127.0.0.1 -p "$primaryPort" -U postgres -d postgres -qtA \
        -c "ALTER SYSTEM SET synchronous_standby_names = 'standby'" \
        -c "ALTER SYSTEM SET synchronous_commit = 'remote_apply'" -c "SELECT pg_reload_conf()" >/dev/null
}

# pg_promote DIR makes the standby in DIR a primary and waits until it takes writes.
pg_promote() {
    pg_as_owner "$PG_BIN/pg_ctl" -D "$1/data" -w promote >/dev/null
}

pg_stop() {
    local dir=$1
    [ -f "$dir/data/postmaster.pid" ] || return 0
    pg_as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# A TCP port on loopback that nothing listens on now, below the range the kernel hands out to
# outgoing connections (32768 and up), where a client's socket could hold it by the time a
# server binds it.
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 12000))
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
    done
}
