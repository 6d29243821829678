#!/usr/bin/env bash
# Builds the client library into dist/ (ESM and .d.ts); the CMake build runs it before the tests.
#   1. npm ci when package-lock.json differs from what node_modules/ was installed from
#      (node_modules/ and dist/ are shared by every build folder, so this runs under a lock);
#   2. tsc.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
exec 9<package.json
flock 9
if ! cmp -s package-lock.json node_modules/.wgk-installed-lock 2>/dev/null; then
    echo "clients/js: installing the locked npm packages (npm ci)"
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.wgk-installed-lock
fi
node_modules/.bin/tsc -p .
