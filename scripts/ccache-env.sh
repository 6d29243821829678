# Sourced by the build scripts: ccache settings shared by every build directory and worktree.
# Paths under the checkout are hashed relative to it, so other clones and build folders reuse
# the same cache entries.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
# Debug builds would otherwise hash the build folder into every entry.
export CCACHE_NOHASHDIR=true
