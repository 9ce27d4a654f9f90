#!/usr/bin/env bash
# The emulated-kernel test on another architecture of the devices: the
# cross build of the library, the bdinfo command and the guest program,
# booted by run.sh on 32-bit Arm (--arch armhf: a qemu-system-arm "virt"
# machine with Debian's armmp kernel) or on little-endian MIPS (--arch
# mipsel: a qemu-system-mipsel "malta" board with Debian's 4kc-malta
# kernel). The images are made on the build machine by the native image
# maker with the native build's provisioning set, which the cross build
# must share.
#
#   cross.sh --arch armhf|mipsel --source DIR --keys PROVISION_DIR
#            --maker BDINFO_IMAGE --layout BDINFO_LAYOUT_ENV
#            --boot-script S05bdinfo-check --cache DIR --work DIR
#            [--build DIR]
#
# With --build, the cross build tree given (CI: the one of .ci/cross,
# configured with the same provisioning set and with its suites, which
# build the guest program). Without, the script configures and builds the
# library and the command itself in WORK/build with Debian's cross compiler
# (cmake/toolchains/<triple>.cmake), and compiles the guest program with
# it; it skips (exit 77) when the cross compiler or the target's libcrypto
# is not installed, and when qemu's system emulator for the target is
# missing and cannot be installed (not root).
#
# Exit: that of run.sh (0 passed, 1 failed, 77 skipped).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

ARCH=armhf
say() { echo "qemu-$ARCH: $*"; }
die() {
  echo "qemu-$ARCH: FAILED: $*" >&2
  exit 1
}
usage() { die "usage: cross.sh --arch armhf|mipsel --source DIR --keys DIR --maker FILE --layout FILE --boot-script FILE --cache DIR --work DIR [--build DIR]"; }

SOURCE='' KEYS='' MAKER='' LAYOUT='' BOOT_SCRIPT='' CACHE='' WORK='' CROSS_BUILD=''
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --arch) ARCH=$2 ;;
    --source) SOURCE=$2 ;;
    --keys) KEYS=$2 ;;
    --maker) MAKER=$2 ;;
    --layout) LAYOUT=$2 ;;
    --boot-script) BOOT_SCRIPT=$2 ;;
    --cache) CACHE=$2 ;;
    --work) WORK=$2 ;;
    --build) CROSS_BUILD=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for v in "$SOURCE" "$KEYS" "$MAKER" "$LAYOUT" "$BOOT_SCRIPT" "$CACHE" "$WORK"; do
  [ -n "$v" ] || usage
done
# The target: its cross compiler, ELF class, data order and machine
# (e_ident[EI_CLASS], [EI_DATA], e_machine), and qemu's system emulator.
case $ARCH in
  armhf) TRIPLE=arm-linux-gnueabihf MACHINE=40 QEMU=qemu-system-arm QEMU_PACKAGE=qemu-system-arm ;;
  mipsel) TRIPLE=mipsel-linux-gnu MACHINE=8 QEMU=qemu-system-mipsel QEMU_PACKAGE=qemu-system-mips ;;
  *) usage ;;
esac
if ! command -v "$QEMU" >/dev/null && [ "$(id -u)" != 0 ]; then
  say "SKIPPED: $QEMU is not installed (Debian's $QEMU_PACKAGE; run.sh installs it when run as root)"
  exit 77
fi
if [ ! -f "$KEYS/new_rsa_priv.pem" ] || [ ! -f "$KEYS/rsa_priv.pem" ]; then
  say "SKIPPED: $KEYS has no private keys to make test images (production provisioning)"
  exit 77
fi
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

# is_target FILE: whether FILE is a 32-bit little-endian ELF file of the
# target's machine (both targets are; e_machine read in that order).
is_target() {
  [ "$(od -An -v -tx1 -N 4 "$1" | tr -d ' ')" = 7f454c46 ] &&
    [ "$(od -An -tu1 -j 4 -N 1 "$1" | tr -d ' ')" = 1 ] &&
    [ "$(od -An -tu1 -j 5 -N 1 "$1" | tr -d ' ')" = 1 ] &&
    [ "$(od -An -tu1 -j 18 -N 1 "$1" | tr -d ' ')" = "$MACHINE" ] &&
    [ "$(od -An -tu1 -j 19 -N 1 "$1" | tr -d ' ')" = 0 ]
}

if [ -n "$CROSS_BUILD" ]; then
  [ -d "$CROSS_BUILD" ] || die "the $ARCH build tree $CROSS_BUILD does not exist"
  CROSS_BUILD=$(cd "$CROSS_BUILD" && pwd)
  LIB=$CROSS_BUILD/src/libbdinfo.so.1
  CLI=$CROSS_BUILD/tools/cli/bdinfo
  GUEST=$CROSS_BUILD/tests/qemu/bdinfo-guest
  for f in "$LIB" "$CLI" "$GUEST"; do
    [ -f "$f" ] || die "$f is missing (build the $ARCH tree $CROSS_BUILD with its suites)"
  done
  # Images made with the native keys load only in a library provisioned
  # with the same set.
  tree_keys=$(sed -n 's/^BDINFO_PROVISION_DIR:[A-Z]*=//p' "$CROSS_BUILD/CMakeCache.txt" 2>/dev/null || true)
  if [ -z "$tree_keys" ] || [ "$(cd "$tree_keys" 2>/dev/null && pwd)" != "$(cd "$KEYS" && pwd)" ]; then
    die "the $ARCH tree $CROSS_BUILD is provisioned from '${tree_keys:-its own development set}', not from $KEYS (configure it with -DBDINFO_PROVISION_DIR=$KEYS)"
  fi
  say "the $ARCH build tree $CROSS_BUILD"
else
  missing=''
  command -v "$TRIPLE-g++" >/dev/null || missing="$missing g++-$TRIPLE"
  [ -f "/usr/include/$TRIPLE/openssl/opensslconf.h" ] && [ -e "/usr/lib/$TRIPLE/libcrypto.so" ] ||
    missing="$missing libssl-dev:$ARCH"
  if [ -n "$missing" ]; then
    say "SKIPPED: no $ARCH cross build: the Debian packages$missing are not installed" \
      "(.ci/cross $ARCH installs them)"
    exit 77
  fi
  B=$WORK/build
  say "building the library and the command for $ARCH in $B"
  if ! cmake -S "$SOURCE" -B "$B" --toolchain "$SOURCE/cmake/toolchains/$TRIPLE.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DBDINFO_WERROR=ON \
    -DBDINFO_FACTORY_TOOL=OFF -DBDINFO_PROVISION_DIR="$KEYS" -DBDINFO_DEVELOPMENT_KEYS=ON \
    >"$WORK/configure.log" 2>&1; then
    tail -20 "$WORK/configure.log" >&2
    die "the $ARCH configure failed (see $WORK/configure.log)"
  fi
  if ! cmake --build "$B" -j2 --target bdinfo bdinfo_cli >"$WORK/build.log" 2>&1; then
    tail -20 "$WORK/build.log" >&2
    die "the $ARCH build failed (see $WORK/build.log)"
  fi
  LIB=$B/src/libbdinfo.so.1
  CLI=$B/tools/cli/bdinfo
  GUEST=$B/bdinfo-guest
  # The guest program as its CMake target builds it, with the cross compiler.
  "$TRIPLE-gcc" -std=c11 -O2 -Wall -Wextra -Werror -I"$SOURCE/include" "$HERE/guest.c" \
    -L"$B/src" -lbdinfo -o "$GUEST" || die "the guest program does not build for $ARCH"
fi
for f in "$LIB" "$CLI" "$GUEST"; do
  is_target "$f" || die "$f is not a program of $ARCH ($TRIPLE)"
done

exec bash "$HERE/run.sh" --arch "$ARCH" --lib "$LIB" --guest "$GUEST" --cli "$CLI" \
  --boot-script "$BOOT_SCRIPT" --maker "$MAKER" --layout "$LAYOUT" --keys "$KEYS" \
  --cache "$CACHE" --work "$WORK/guest"
