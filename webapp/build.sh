#!/usr/bin/env bash
# Builds the dashboard into OUTDIR; the CMake build runs it and packages OUTDIR into the server.
#   1. npm ci when package-lock.json differs from what node_modules/ was installed from
#      (node_modules/ is shared by every build folder, so this runs under a lock);
#   2. the TypeScript check (tsc --noEmit);
#   3. the bundle (build.mjs: esbuild, hashed names, the compressed-script budget).
# Needs Node.js and npm (scripts/deps) and, for step 1, the npm registry or npm's cache.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: webapp/build.sh OUTDIR}
cd "$here"
exec 9<package.json
flock 9
if ! cmp -s package-lock.json node_modules/.wgk-installed-lock 2>/dev/null; then
    echo "webapp: installing the locked npm packages (npm ci)"
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.wgk-installed-lock
fi
node_modules/.bin/tsc --noEmit -p .
node build.mjs "$out"
