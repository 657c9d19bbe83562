#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the consumer project against it with
# CMake and with pkg-config, starts the data server on 127.0.0.1 (port 0, read back) and runs
# every build against it: each must print the image of one record.
#
#   run_install_test.sh BUILD_DIR CONSUMER_SRC DATASERVER CMAKE PKG_CONFIG CC
set -euo pipefail
build=$1 consumer=$2 server_bin=$3 cmake=$4 pkg_config=$5 cc=$6
flags=${QUVRT_CONSUMER_FLAGS:-}

umask 077
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
for f in lib/libquvrtc_5_7_gcc4_x86_linux64.so lib/libquvrtc_5_7_gcc4_x86_linux64d.so include/zelk/RT_Consumer.h \
         include/zelk/JQX.h include/quvrt_c.h include/JQX_C.h lib/cmake/quvrt/quvrtConfig.cmake \
         lib/pkgconfig/quvrt.pc lib/pkgconfig/quvrt-debug.pc; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ ! -e "$prefix/include/private" ] && [ ! -e "$prefix/include/zelk/private" ] || fail "private headers were installed"

# The CMake way.
"$cmake" -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configuring against the package failed"; }
"$cmake" --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "building against the package failed"; }

# The pkg-config way, with the strictest C99 the header must take.
[ -n "$pkg_config" ] || fail "pkg-config is missing"
pc_flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$pkg_config" --cflags --libs quvrt) || fail "pkg-config does not know quvrt"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $flags -o "$work/image_pc" "$consumer/image.c" $pc_flags \
    || fail "building with pkg-config failed"

# A password made for this run, kept out of argument lists.
password=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
"$server_bin" --port 0 --user "demo:$password" --rate 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/^LISTENING \([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { cat "$work/server.err" >&2; fail "the data server did not start"; }

export QUVRT_PASSWORD=$password
run() {
  local name=$1; shift
  local out
  out=$(cd "$work" && timeout 60 "$@" "127.0.0.1:$port" demo QUV1 SYM1 2>"$work/$name.err") \
      || { cat "$work/$name.err" >&2; fail "$name did not receive an image"; }
  grep -q '^IMAGE SYM1 [1-9]' <<<"$out" || fail "$name printed: $out"
  echo "$name: $out"
}
run cmake-c "$work/cmake-build/image_c"
run cmake-c-debug "$work/cmake-build/image_c_debug"
run cmake-cxx "$work/cmake-build/image_cxx"
LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" run pkg-config-c "$work/image_pc"
# Each flavour logged in with its own label.
for label in "QRN Linux C 5.7.1.2" "QRN Linux Debug C 5.7.1.2" "QRN Linux C++ 5.7.1.2"; do
  grep -qF "($label" "$work/server.err" "$work/server.out" || fail "no login with the label $label"
done
echo "install test: passed"
