# Sourced by every build script: the one compiler cache they share. It lives outside the clone, so a
# fresh clone (CI makes one for each run) builds from a warm cache; paths are hashed relative to the
# clone, so any clone's objects serve any other's. Needs `here` (the clone's root) set.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zephlin-desktop/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The build precompiles its most common headers; these let the units that use them hit the cache.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# The normal, sanitizer and Windows trees together.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
mkdir -p "$CCACHE_DIR"
