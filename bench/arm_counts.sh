#!/usr/bin/env bash
# Guest instructions of one load and of one `bdinfo get mac` process on
# 32-bit Arm, counted under qemu-user by a TCG plugin (bench/qemu/insn_count.c)
# against the floors of the same build (bench/floors.h, bench/get_floor.c),
# with a Cortex-A7 model (no crypto extensions) and with -cpu max (AES,
# SHA-1/2, PMULL). Counts are deterministic: one run of each suffices.
#
#   bench/arm_counts.sh ARMHF_BUILD [NATIVE_BUILD]
#
# ARMHF_BUILD is a build with cmake/toolchains/arm-linux-gnueabihf.cmake and
# -DBDINFO_BENCHMARKS=ON (targets bdinfo_cli, load_count, get_floor and
# get_floor_low_aes, the best floor process of the two; Google
# Benchmark is not needed); NATIVE_BUILD (default build) provides
# bdinfo-image, which makes the images with ARMHF_BUILD's development keys.
# Needs qemu-arm of Debian's package qemu-user (its static build takes no
# plugins) and a C compiler for the plugin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arm=$(cd "${1:?usage: arm_counts.sh ARMHF_BUILD [NATIVE_BUILD]}" && pwd)
native=$(cd "${2:-$here/../build}" && pwd)
qemu=${QEMU_ARM:-qemu-arm}
"$qemu" -h | grep -q -- '-plugin' || { echo "arm_counts: $qemu takes no -plugin" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/insn_count.so" "$here/qemu/insn_count.c"
printf 'mac = 00:11:22:33:44:55\nserial = BD-2024-000042\n' > "$work/records"
for v in 1 2; do
  mkdir -p "$work/v$v"
  "$native/tools/image/bdinfo-image" create --version "$v" --records "$work/records" \
    --keys "$arm/provision-dev" --mac 00:11:22:33:44:55 -o "$work/v$v/bdinfo" > /dev/null
done

# count CPU VERSION PROGRAM ARGS...: the guest instructions of one run.
count() {
  local cpu=$1 version=$2
  shift 2
  (cd "$work/v$version" &&
    "$qemu" -cpu "$cpu" -plugin "$work/insn_count.so,outfile=$work/count" "$@" > /dev/null)
  sed -n 's/^insns: //p' "$work/count"
}

# One warm load: the difference of 11 and 1 loads after the warm-up load.
per_load() {
  local cpu=$1 version=$2 way=$3
  local one eleven
  one=$(count "$cpu" "$version" "$arm/bench/load_count" "$way" 1)
  eleven=$(count "$cpu" "$version" "$arm/bench/load_count" "$way" 11)
  echo $(((eleven - one) / 10))
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

for cpu in cortex-a7 max; do
  for version in 2 1; do
    load=$(per_load "$cpu" "$version" load)
    once=$(per_load "$cpu" "$version" key-once)
    same=$(per_load "$cpu" "$version" same-steps)
    echo "$cpu version $version: load $load, key-once floor $once, same-steps floor $same;" \
         "load / key-once $(ratio "$load" "$once") (goal <= 1.05)," \
         "load / same-steps $(ratio "$load" "$same")"
  done
  for version in 2 1; do
    command=$(count "$cpu" "$version" "$arm/tools/cli/bdinfo" get mac)
    floor=$(count "$cpu" "$version" "$arm/bench/get_floor")
    low=$(count "$cpu" "$version" "$arm/bench/get_floor_low_aes")
    best=$((floor < low ? floor : low))
    echo "$cpu version $version: bdinfo get mac $command, floor process $floor (EVP)," \
         "$low (low-level AES); ratio to the best $(ratio "$command" "$best") (goal <= 1.05)"
  done
done
