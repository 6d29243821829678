# Sourced by scripts/topology and the end-to-end tests of several processes: the load balancer's
# configuration.
# topology_haproxy_config PORT STATS_PORT SERVER_PORT... prints an HAProxy configuration that
# listens on 127.0.0.1:PORT and spreads requests round robin over the servers on loopback, taking
# a server out of rotation as soon as its /ready fails once (a draining server answers 503 there)
# and back after two successes. Its state is at http://127.0.0.1:STATS_PORT/ (";csv" for a table).
topology_haproxy_config() {
    local port=$1 stats=$2 i=0
    shift 2
    cat <<CFG
global
    maxconn 4096

defaults
    mode http
    timeout connect 2s
    timeout client 120s
    timeout server 120s
    timeout http-request 20s
    # A connection that a stopped server refused is tried again on another one.
    retries 3
    option redispatch 1

listen stats
    bind 127.0.0.1:$stats
    stats enable
    stats uri /

frontend wgkonni
    bind 127.0.0.1:$port
    default_backend servers

backend servers
    balance roundrobin
    option httpchk GET /ready
    http-check expect status 200
    default-server inter 200ms fastinter 100ms downinter 200ms fall 1 rise 2
CFG
    for p in "$@"; do
        i=$((i + 1))
        echo "    server s$i 127.0.0.1:$p check"
    done
}
