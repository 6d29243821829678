#!/usr/bin/env bash
# Runs the convergence simulation (tests/e2e/convergence_test.cpp) for 1,000 rounds in total
# against the release build, two server processes on one fresh database per run, and prints its
# figures: divergent records, missed events, failed syncs and re-sent rows, per run and in total.
# Environment: WGK_CONV_RUNS (10) x WGK_CONV_ROUNDS (100), WGK_CONV_DEVICES (4), WGK_CONV_SEED.
# Exits non-zero when devices or pollers did not converge.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg-cluster.sh
source scripts/ccache-env.sh
source bench/lib.sh
bench_mode "$@" && shift

# The release folder of scripts/test, so a tested build is reused.
build=${WGK_BENCH_BUILD_DIR:-$root/build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWGK_SANITIZE=OFF -DWGK_TSAN=OFF \
    -DWGK_TESTS=ON >/dev/null
cmake --build "$build" -j "${WGK_BENCH_JOBS:-2}" --target wgk_e2e_test

bench_start_cluster
export TEST_DATABASE_URL="postgresql://postgres@127.0.0.1:$pgport/postgres"
export WGK_CONV_RUNS=${WGK_CONV_RUNS:-10}
export WGK_CONV_ROUNDS=${WGK_CONV_ROUNDS:-100}

status=0
"$build/tests/e2e/wgk_e2e_test" --gtest_filter='Convergence.*' >"$pgdir/convergence.out" 2>&1 ||
    status=$?
# The figures, with the first differences each run found.
bench_header
grep -E '^(convergence |  (d[0-9]+|divergent|missed|final) )' "$pgdir/convergence.out" ||
    cat "$pgdir/convergence.out" >&2
bench_warn
[ "$status" -eq 0 ] || echo "convergence: the devices or pollers did not converge" >&2
exit "$status"
