/*
 * Builds a complete installation on loopback for a test and takes it down again. The constructor
 * works in dependency order: the database pair, the servers, the token row, then a balancer
 * configuration made from the servers' ports, and it returns once the balancer reports each server
 * UP. The ports, the connection string and the temporary directory chosen there are shared by the
 * later calls that restart, signal or query parts of the installation. HTTP calls made with url()
 * pass through the balancer, while sql() connects to the databases directly with the same string
 * the servers get.
 */
#include "topology_fixture.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <libpq-fe.h>
#include <unistd.h>

#include "base/testing/wait.hpp"
#include "server_fixture.hpp"

namespace wgk::testing {
namespace {

using namespace std::chrono_literals;

// Nothing inside `s` is escaped, so it must not contain a single quote. Callers pass paths under
// dir_.
std::string shellQuoted(const std::string& s) {
    return "'" + s + "'";
}

}  // namespace

Topology::Topology(int servers, std::map<std::string, std::string> serverEnv)
    : serverEnv_(std::move(serverEnv)) {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/wgk-topology.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    primaryPort_ = freePort();
    standbyPort_ = freePort();
    // mkdtemp creates the directory with mode 0700; 755 lets processes of other users enter it.
    shell("chmod 755 " + shellQuoted(dir_) + " && pg_start_pair " + shellQuoted(dir_ + "/pg") +
          " " + std::to_string(primaryPort_) + " " + std::to_string(standbyPort_) +
          " && psql -h 127.0.0.1 -p " + std::to_string(primaryPort_) +
          " -U postgres -d postgres -qc 'CREATE DATABASE wgkonni'");
    // libpq tries the hosts in order and passes over one that is read-only, so the same string
    // leads to the primary now and to the standby once it is promoted.
    databaseUrl_ = "postgresql://postgres@127.0.0.1:" + std::to_string(primaryPort_) +
                   ",127.0.0.1:" + std::to_string(standbyPort_) +
                   "/wgkonni?target_session_attrs=read-write";

    servers_.resize(static_cast<std::size_t>(servers));
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        auto env = baseEnv();
        env["DATABASE_URL"] = databaseUrl_;
        for (const auto& [k, v] : serverEnv_) env[k] = v;
        servers_[i].process = startOnFreePort(serverBinary(), env, servers_[i].port);
    }
    // Runs after the servers have started, since the database was created without this table. The
    // row holds the hex SHA-256 of the token, while clients send the token itself.
    sql("INSERT INTO api_tokens (user_id, token_hash) VALUES (1, encode(sha256('" +
        std::string(kToken) + "'::bytea), 'hex'))");

    balancerPort_ = freePort();
    statsPort_ = freePort();
    std::string ports;
    for (const auto& s : servers_) ports += " " + std::to_string(s.port);
    shell("topology_haproxy_config " + std::to_string(balancerPort_) + " " +
          std::to_string(statsPort_) + ports + " > " + shellQuoted(dir_ + "/haproxy.cfg"));
    // -db keeps HAProxy in the foreground, so the Process object holds the balancer itself.
    balancer_ =
        std::make_unique<Process>("/usr/sbin/haproxy",
                                  baseEnv(),
                                  dir_,
                                  std::vector<std::string>{"-f", dir_ + "/haproxy.cfg", "-db"});
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        if (!waitForBalancerState(i, "UP"))
            throw std::runtime_error("the balancer never took in server " + std::to_string(i) +
                                     ":\n" + balancer_->err());
    }
}

Topology::~Topology() {
    // The reverse of the start order: nothing is left using a database when it is stopped. Under
    // the `set -e` in shell(), a failing pg_stop ends the script before the directory is removed.
    balancer_.reset();
    servers_.clear();
    try {
        shell("pg_stop " + shellQuoted(dir_ + "/pg/standby") + "; pg_stop " +
              shellQuoted(dir_ + "/pg/primary") + "; rm -rf " + shellQuoted(dir_));
    } catch (const std::exception&) {
        // A cluster that cannot be stopped is left for the machine's clean-up of /tmp.
    }
}

void Topology::shell(const std::string& script) const {
    const std::string root = WGK_SOURCE_DIR;
    Process p(
        "/bin/bash",
        baseEnv(),
        root,
        {"-c", "set -e; source scripts/pg-cluster.sh; source scripts/topology-lib.sh; " + script});
    const auto status = p.wait(120s);
    // An empty status, from a script still running after 120 s, also differs from 0 and throws.
    if (status != 0)
        throw std::runtime_error("shell step failed: " + script + "\n" + p.out() + p.err());
}

std::string Topology::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(balancerPort_) + path;
}

std::string Topology::serverUrl(std::size_t i, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(servers_.at(i).port) + path;
}

void Topology::startServer(std::size_t i) {
    auto env = baseEnv();
    env["DATABASE_URL"] = databaseUrl_;
    // The old port is kept because the balancer's configuration was written once, with the ports
    // of the first start.
    env["PORT"] = std::to_string(servers_.at(i).port);
    for (const auto& [k, v] : serverEnv_) env[k] = v;
    servers_[i].process = std::make_unique<Process>(serverBinary(), env);
    if (!servers_[i].process->waitForOutput("listening on", 60s)) {
        throw std::runtime_error("server did not start again:\n" + servers_[i].process->err());
    }
}

void Topology::signalServer(std::size_t i, int signal) {
    ::kill(servers_.at(i).process->pid(), signal);
}

std::string Topology::balancerField(std::size_t i, int wanted) const {
    // One CSV line per proxy and server: "servers,s<n>,...".
    const auto r = httpGet("http://127.0.0.1:" + std::to_string(statsPort_) + "/;csv");
    std::istringstream lines(r.body);
    // Balancer names count from 1, so server 0 is "servers,s1,". The closing comma keeps s1 from
    // matching s10.
    const std::string prefix = "servers,s" + std::to_string(i + 1) + ",";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream fields(line);
        std::string field;
        for (int column = 0; std::getline(fields, field, ','); ++column) {
            if (column == wanted) return field;
        }
    }
    // Reached when the statistics have no line for the server or the line has too few columns.
    return "";
}

std::string Topology::balancerState(std::size_t i) const {
    return balancerField(i, 17);
}

long Topology::balancerRetries(std::size_t i) const {
    // Columns 15 and 16 (from 0): connection retries and redispatches to another server.
    long total = 0;
    for (const int column : {15, 16}) {
        const std::string field = balancerField(i, column);
        // An empty field counts as 0; std::stol would throw on it.
        total += field.empty() ? 0 : std::stol(field);
    }
    return total;
}

bool Topology::waitForBalancerState(std::size_t i, const std::string& state) const {
    // The comparison is exact, so "UP 1/2" does not yet count as "UP".
    return base::testing::waitUntil([&] { return balancerState(i) == state; },
                                    30s,
                                    "server " + std::to_string(i) + " to be " + state);
}

void Topology::killPrimary() {
    std::ifstream pidFile(dir_ + "/pg/primary/data/postmaster.pid");
    int pid = 0;
    pidFile >> pid;
    // A missing or unreadable file leaves pid at 0, and kill(0, ...) would signal the test's own
    // process group.
    if (pid <= 0) throw std::runtime_error("no primary postmaster");
    ::kill(pid, SIGKILL);
}

void Topology::promoteStandby() {
    shell("pg_promote " + shellQuoted(dir_ + "/pg/standby"));
}

std::string Topology::sql(const std::string& statement) const {
    // A new connection for each statement, so a call after a failover finds the database that
    // takes writes at that time.
    PGconn* conn = PQconnectdb(databaseUrl_.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("connect: " + message);
    }
    PGresult* res = PQexec(conn, statement.c_str());
    const auto status = PQresultStatus(res);
    std::string out;
    std::string error;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // The message belongs to `res`, so it is copied before PQclear, and the throw waits until
        // both handles are released.
        error = PQresultErrorMessage(res);
    } else if (status == PGRES_TUPLES_OK && PQntuples(res) > 0) {
        out = PQgetvalue(res, 0, 0);
    }
    PQclear(res);
    PQfinish(conn);
    if (!error.empty()) throw std::runtime_error(statement + ": " + error);
    return out;
}

HttpReply Topology::call(const std::string& method,
                         const std::string& path,
                         const std::string& body,
                         std::vector<std::string> headers) const {
    HttpCall c;
    c.method = method;
    c.url = url(path);
    c.headers = std::move(headers);
    c.headers.push_back(auth());
    if (!body.empty()) c.headers.push_back("Content-Type: application/json");
    c.body = body;
    return httpCall(c);
}

}  // namespace wgk::testing
