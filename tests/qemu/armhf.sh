#!/usr/bin/env bash
# The emulated-kernel test on 32-bit Arm: the armhf build of the library,
# the bdinfo command and the guest program, booted by run.sh in a
# qemu-system-arm "virt" machine with Debian's armmp kernel. The images are
# made on the build machine by the native image maker with the native
# build's provisioning set, which the armhf build must share.
#
#   armhf.sh --source DIR --keys PROVISION_DIR --maker BDINFO_IMAGE
#            --layout BDINFO_LAYOUT_ENV --boot-script S05bdinfo-check
#            --cache DIR --work DIR [--armhf-build DIR]
#
# With --armhf-build, the armhf build tree given (CI: the one of .ci/cross,
# configured with the same provisioning set and with its suites, which
# build the guest program). Without, the script configures and builds the
# library and the command for armhf itself in WORK/build with Debian's
# cross compiler (cmake/toolchains/arm-linux-gnueabihf.cmake), and compiles
# the guest program with it; it skips (exit 77) when the cross compiler or
# the armhf libcrypto is not installed.
#
# Exit: that of run.sh (0 passed, 1 failed, 77 skipped).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TRIPLE=arm-linux-gnueabihf

say() { echo "qemu-armhf: $*"; }
die() {
  echo "qemu-armhf: FAILED: $*" >&2
  exit 1
}
usage() { die "usage: armhf.sh --source DIR --keys DIR --maker FILE --layout FILE --boot-script FILE --cache DIR --work DIR [--armhf-build DIR]"; }

SOURCE='' KEYS='' MAKER='' LAYOUT='' BOOT_SCRIPT='' CACHE='' WORK='' ARMHF_BUILD=''
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --source) SOURCE=$2 ;;
    --keys) KEYS=$2 ;;
    --maker) MAKER=$2 ;;
    --layout) LAYOUT=$2 ;;
    --boot-script) BOOT_SCRIPT=$2 ;;
    --cache) CACHE=$2 ;;
    --work) WORK=$2 ;;
    --armhf-build) ARMHF_BUILD=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for v in "$SOURCE" "$KEYS" "$MAKER" "$LAYOUT" "$BOOT_SCRIPT" "$CACHE" "$WORK"; do
  [ -n "$v" ] || usage
done
if [ ! -f "$KEYS/new_rsa_priv.pem" ] || [ ! -f "$KEYS/rsa_priv.pem" ]; then
  say "SKIPPED: $KEYS has no private keys to make test images (production provisioning)"
  exit 77
fi
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

# is_arm32 FILE: whether FILE is a 32-bit Arm ELF file (e_machine 40).
is_arm32() {
  [ "$(od -An -v -tx1 -N 4 "$1" | tr -d ' ')" = 7f454c46 ] &&
    [ "$(od -An -tu1 -j 4 -N 1 "$1" | tr -d ' ')" = 1 ] &&
    [ "$(od -An -tu2 -j 18 -N 2 "$1" | tr -d ' ')" = 40 ]
}

if [ -n "$ARMHF_BUILD" ]; then
  [ -d "$ARMHF_BUILD" ] || die "the armhf build tree $ARMHF_BUILD does not exist"
  ARMHF_BUILD=$(cd "$ARMHF_BUILD" && pwd)
  LIB=$ARMHF_BUILD/src/libbdinfo.so.1
  CLI=$ARMHF_BUILD/tools/cli/bdinfo
  GUEST=$ARMHF_BUILD/tests/qemu/bdinfo-guest
  for f in "$LIB" "$CLI" "$GUEST"; do
    [ -f "$f" ] || die "$f is missing (build the armhf tree $ARMHF_BUILD with its suites)"
  done
  # Images made with the native keys load only in a library provisioned
  # with the same set.
  tree_keys=$(sed -n 's/^BDINFO_PROVISION_DIR:[A-Z]*=//p' "$ARMHF_BUILD/CMakeCache.txt" 2>/dev/null || true)
  if [ -z "$tree_keys" ] || [ "$(cd "$tree_keys" 2>/dev/null && pwd)" != "$(cd "$KEYS" && pwd)" ]; then
    die "the armhf tree $ARMHF_BUILD is provisioned from '${tree_keys:-its own development set}', not from $KEYS (configure it with -DBDINFO_PROVISION_DIR=$KEYS)"
  fi
  say "the armhf build tree $ARMHF_BUILD"
else
  missing=''
  command -v "$TRIPLE-g++" >/dev/null || missing="$missing g++-$TRIPLE"
  [ -f "/usr/include/$TRIPLE/openssl/opensslconf.h" ] && [ -e "/usr/lib/$TRIPLE/libcrypto.so" ] ||
    missing="$missing libssl-dev:armhf"
  if [ -n "$missing" ]; then
    say "SKIPPED: no armhf cross build: the Debian packages$missing are not installed" \
      "(.ci/cross installs them; or configure with -DBDINFO_QEMU_ARMHF_BUILD=<an armhf build tree>)"
    exit 77
  fi
  B=$WORK/build
  say "building the library and the command for armhf in $B"
  if ! cmake -S "$SOURCE" -B "$B" --toolchain "$SOURCE/cmake/toolchains/$TRIPLE.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DBDINFO_WERROR=ON \
    -DBDINFO_FACTORY_TOOL=OFF -DBDINFO_PROVISION_DIR="$KEYS" -DBDINFO_DEVELOPMENT_KEYS=ON \
    >"$WORK/configure.log" 2>    -DBDINFO_FACTORY_TOOL=OFF -DBDINFO_PROVISION_DIR="$KEYS" >"$WORK/configure.log" 2>&1; then1; then
    tail -20 "$WORK/configure.log" >&2
    die "the armhf configure failed (see $WORK/configure.log)"
  fi
  if ! cmake --build "$B" -j2 --target bdinfo bdinfo_cli >"$WORK/build.log" 2>&1; then
    tail -20 "$WORK/build.log" >&2
    die "the armhf build failed (see $WORK/build.log)"
  fi
  LIB=$B/src/libbdinfo.so.1
  CLI=$B/tools/cli/bdinfo
  GUEST=$B/bdinfo-guest
  # The guest program as its CMake target builds it, with the cross compiler.
  "$TRIPLE-gcc" -std=c11 -O2 -Wall -Wextra -Werror -I"$SOURCE/include" "$HERE/guest.c" \
    -L"$B/src" -lbdinfo -o "$GUEST" || die "the guest program does not build for armhf"
fi
for f in "$LIB" "$CLI" "$GUEST"; do
  is_arm32 "$f" || die "$f is not a 32-bit Arm program"
done

exec bash "$HERE/run.sh" --arch armhf --lib "$LIB" --guest "$GUEST" --cli "$CLI" \
  --boot-script "$BOOT_SCRIPT" --maker "$MAKER" --layout "$LAYOUT" --keys "$KEYS" \
  --cache "$CACHE" --work "$WORK/guest"
