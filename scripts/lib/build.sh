# Sourced by scripts/test and scripts/demo: the compile cache and the CMake configuration they share.
# zyn_configure TOP BUILD_DIR SANITIZER (empty, address or thread)

zyn_configure() {
  local top=$1 build=$2 sanitize=$3
  # A fresh clone elsewhere reuses the compile cache: paths are taken relative to the checkout.
  export CCACHE_BASEDIR="$top"
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZYN_SANITIZE="$sanitize" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
}
