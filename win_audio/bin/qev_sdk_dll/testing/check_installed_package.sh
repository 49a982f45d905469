#!/usr/bin/env bash
# Installs the client library from BUILD_DIR into WORK_DIR/prefix and builds
# the example application against it as an application writer would: with
# pkg-config and with CMake's find_package. Each program must start without
# LD_LIBRARY_PATH (the library is found through its rpath) and, given no
# command, print its usage and exit with 2.
#   check_installed_package.sh BUILD_DIR WORK_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
unset LD_LIBRARY_PATH

check() {
  local program=$1 status=0
  "$program" >"$work/run.log" 2>&1 || status=$?
  if [ "$status" != 2 ] || ! grep -q "usage: " "$work/run.log"; then
    echo "FAILED: $program exited with $status:"
    cat "$work/run.log"
    exit 1
  fi
}

libdir=$(dirname "$(find "$work/prefix" -name qev_client_sdk.pc)")
# Its paths are the prefix's own, with no detour through the .pc file's folder.
if ! grep -qx "prefix=$work/prefix" "$libdir/qev_client_sdk.pc" ||
    PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs qev_client_sdk | grep -q '\.\.'; then
  echo "FAILED: qev_client_sdk.pc does not name the prefix $work/prefix:"
  cat "$libdir/qev_client_sdk.pc"
  exit 1
fi
PKG_CONFIG_PATH=$libdir cc "$source_dir/examples/qev_sdk_example.c" -pthread \
  $(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs qev_client_sdk) -o "$work/by_pkg_config"
check "$work/by_pkg_config"

cmake -S "$source_dir/examples" -B "$work/app" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  >"$work/configure.log"
cmake --build "$work/app" >"$work/build.log"
check "$work/app/qev_sdk_example"
echo "installed package: ok"
