# Scenarios on NAND (sourced by guest.sh): chips simulated by nandsim, all
# in guest memory, with the kernel's own NAND core, bad-block handling and
# software ECC. Each scenario loads nandsim afresh with the chip it needs
# (its ID bytes give the page and block sizes); its first partition serves
# as "bdinfo". nandsim names its partitions itself, and Debian's kernels
# neither parse "mtdparts=" nor expose the chip for mtdpart, so the table
# the library reads lists that partition under the name wanted: a copy of
# /proc/mtd with that one name changed, bound over /proc/mtd. Its device
# node is the real NAND partition. The image goes on as the factory puts
# it there: flash_erase, then `nandwrite -p`, both of which skip bad
# blocks.

# 64 MiB, 2 KiB pages, 128 KiB erase blocks; 16 MiB, 512-byte pages,
# 16 KiB erase blocks. (Module parameters, split into words where used.)
# shellcheck disable=SC2086
LARGE_PAGE="first_id_byte=0x20 second_id_byte=0xa2 third_id_byte=0x00 fourth_id_byte=0x15"
SMALL_PAGE="first_id_byte=0x20 second_id_byte=0x73"
NAND_LOADED=0
IMAGE_BYTES=$(wc -c </test/nand.img)

# nand_table NAME: the table over /proc/mtd, with nandsim's first
# partition listed as NAME.
nand_table() {
  if grep -q ' /proc/mtd ' /proc/mounts; then umount /proc/mtd || bad "umount the table"; fi
  sed "s/\"NAND simulator partition 0\"\$/\"$1\"/" /proc/mtd >/tmp/mtd.table
  mount --bind /tmp/mtd.table /proc/mtd || bad "bind the table over /proc/mtd"
}
# nand_load PARAMETER...: nandsim with these module parameters, in place of
# the chip loaded before; its first partition as "bdinfo". Sets INDEX, DEV
# and SYS (its sysfs directory); fails when nandsim made no partition.
nand_load() {
  nand_unload
  if ! modprobe nandsim "$@"; then
    bad "modprobe nandsim $*"
    return 1
  fi
  NAND_LOADED=1
  INDEX=$(sed -n 's/^mtd\([0-9][0-9]*\): .*"NAND simulator partition 0"$/\1/p' /proc/mtd)
  if [ -z "$INDEX" ]; then
    bad "nandsim $* registered no partition"
    cat /proc/mtd
    return 1
  fi
  nand_table bdinfo
  DEV=/dev/mtd$INDEX
  SYS=/sys/class/mtd/mtd$INDEX
  wait_until 40 test -c "$DEV"
  echo "(nandsim $*: $(cat "$SYS/writesize")-byte pages, $(cat "$SYS/erasesize")-byte erase" \
    "blocks, $(cat "$SYS/bad_blocks") bad, ECC $(cat "$SYS/ecc_strength") bit(s) per" \
    "$(cat "$SYS/ecc_step_size") bytes)"
}
nand_unload() {
  [ "$NAND_LOADED" = 1 ] || return 0
  if grep -q ' /proc/mtd ' /proc/mounts; then umount /proc/mtd || bad "umount the table"; fi
  rmmod nandsim || bad "rmmod nandsim"
  NAND_LOADED=0
}
# nand_put IMAGE: the factory's way onto NAND.
# (flash_erase tries the whole partition at once first; with a bad block
# that fails, and it goes on block by block, skipping the bad ones.)
nand_put() {
  flash_erase -q "$DEV" 0 0 2>/tmp/erase.err || {
    bad "flash_erase $DEV"
    cat /tmp/erase.err
  }
  nandwrite -q -p "$DEV" "$1" || bad "nandwrite -p $DEV $1"
}
# blocks_hold IMAGE BLOCK...: whether the erase blocks BLOCK..., read in
# that order through the device, begin with IMAGE.
blocks_hold() {
  image=$1
  shift
  size=$(cat "$SYS/erasesize")
  for block in "$@"; do
    dd if="$DEV" bs="$size" skip="$block" count=1 2>/dev/null
  done | head -c "$(wc -c <"$image")" | cmp -s - "$image"
}
# doctor_says WHAT LINE [STATUS]: `bdinfo doctor` prints LINE and exits
# with STATUS (0 when not given).
doctor_says() {
  [ "$HAVE_CLI" = 1 ] || return 0
  bdinfo doctor >/tmp/doctor.out 2>/tmp/doctor.err
  status=$?
  expect "$1: bdinfo doctor exits" "${3:-0}" "$status"
  if grep -qxF "$2" /tmp/doctor.out; then
    ok "$1: bdinfo doctor: $2"
  else
    bad "$1: bdinfo doctor does not print '$2'"
  fi
  if [ "$status" != "${3:-0}" ] || ! grep -qxF "$2" /tmp/doctor.out; then
    sed 's/^/  doctor: /' /tmp/doctor.out /tmp/doctor.err
  fi
}
# flip_bit BIT OFFSET: flips bit BIT of the byte at OFFSET of the
# partition on the chip, behind the ECC's back: its erase block is read
# raw with its out-of-band bytes, changed in that one bit, erased and
# written back raw, so that the ECC bytes stay those of the data before.
flip_bit() {
  esize=$(cat "$SYS/erasesize")
  psize=$(cat "$SYS/writesize")
  osize=$(cat "$SYS/oobsize")
  start=$(($2 / esize * esize))
  pos=$((($2 - start) / psize * (psize + osize) + $2 % psize))
  nanddump -q -n -o -s "$start" -l "$esize" -f /tmp/block.raw "$DEV" || bad "nanddump -n -o $DEV at $start"
  byte=$(dd if=/tmp/block.raw bs=1 skip="$pos" count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  printf '%b' "\\$(printf %03o $((byte ^ (1 << $1))))" |
    dd of=/tmp/block.raw bs=1 seek="$pos" conv=notrunc 2>/dev/null
  flash_erase -q "$DEV" "$start" 1 || bad "flash_erase $DEV $start 1"
  # (nandwrite counts the erased pages it wrote back, even with -q.)
  nandwrite -q -n -o -s "$start" "$DEV" /tmp/block.raw >/tmp/write.out 2>&1 || {
    bad "nandwrite -n -o $DEV at $start"
    cat /tmp/write.out
  }
}
# The NAND line of the write-back, behind the line of the operation.
NAND_REFUSAL="bdinfo:bdinfo_write_to_dev(N)bdinfo is NAND flash, written in whole pages only
bdinfo:__bdinfo_write(N)write to bdinfo failed"

# The boards are of this flash chip, but for the foreign one.
set_uuid "$UUID"

section "NAND (nandsim, 2 KiB pages, 128 KiB blocks)"
# Its first partition is 4 erase blocks (512 KiB).
if nand_load $LARGE_PAGE parts=4; then
  WHERE=NAND
  expect "NAND partition: write size" 2048 "$(cat "$SYS/writesize")"
  expect "NAND partition: type" nand "$(cat "$SYS/type")"
  nand_put /test/nand.img
  query_checks 2
  doctor_says NAND "[info] bad-blocks: none before the end of the image"
  nanddump -q -f /tmp/nand.before "$DEV" || bad "nanddump before"
  touch /etc/rom_release
  set_uuid "$UUID"
  log_mark
  run_guest check
  expect "NAND: bdinfo_check with a wrong plain MAC" -1 "$OUT"
  expect "NAND: the write-back refuses with its line" \
    "bdinfo:bdinfo_check(N)mac addr error
$NAND_REFUSAL" "$(log_since)"
  if [ "$HAVE_CLI" = 1 ]; then
    log_mark
    bdinfo check >/dev/null 2>&1
    expect "NAND: bdinfo check fails" 1 "$?"
    expect "NAND: bdinfo check logs the NAND line" \
      "bdinfo:bdinfo_check(N)mac addr error
$NAND_REFUSAL" "$(log_since bdinfo)"
  fi
  nanddump -q -f /tmp/nand.after "$DEV" || bad "nanddump after"
  if cmp -s /tmp/nand.before /tmp/nand.after; then
    ok "NAND: nanddump of the partition unchanged"
  else
    bad "NAND: the partition changed"
  fi
  if head -c "$IMAGE_BYTES" /tmp/nand.after | cmp -s - /test/nand.img; then
    ok "NAND: the partition begins with the image as written"
  else
    bad "NAND: the partition does not begin with the image"
  fi
  run_guest version
  expect "NAND: the image still loads" 2 "$OUT"
  rm /etc/rom_release

  # The signature store on a board of another flash chip: refused as well.
  nand_put /test/sign.img
  nanddump -q -f /tmp/nand.before "$DEV" || bad "nanddump before"
  log_mark
  run_guest signature /test/sig.b64
  expect "NAND, foreign chip: bdinfo_signature" -1 "$OUT"
  expect "NAND, foreign chip: the write-back refuses with its line" "$NAND_REFUSAL" "$(log_since)"
  nanddump -q -f /tmp/nand.after "$DEV" || bad "nanddump after"
  if cmp -s /tmp/nand.before /tmp/nand.after; then
    ok "NAND, foreign chip: nanddump of the partition unchanged"
  else
    bad "NAND, foreign chip: the partition changed"
  fi

  # The reads of the other media, on NAND: a version-1 image, the
  # /dev/mtd/mtdN fallback, a tampered image, and a decoy "bdinfo2" that
  # must not be taken for "bdinfo".
  nand_put /test/v1.img
  query_checks 1
  nand_put /test/v2.img
  rm "$DEV"
  mkdir -p /dev/mtd
  mknod "/dev/mtd/mtd$INDEX" c 90 $((INDEX * 2))
  run_guest version
  expect "NAND, fallback /dev/mtd/mtd$INDEX: bdinfo_version" 2 "$OUT"
  run_guest get mac
  expect "NAND, fallback /dev/mtd/mtd$INDEX: bdinfo_get_value mac" "0 $V2_MAC" "$RC $OUT"
  rm "/dev/mtd/mtd$INDEX"
  run_guest version
  expect "NAND, neither /dev/mtd$INDEX nor /dev/mtd/mtd$INDEX: bdinfo_version" -1 "$OUT"
  mknod "$DEV" c 90 $((INDEX * 2))
  nand_put /test/tampered.img
  log_mark
  run_guest version
  expect "NAND, tampered: bdinfo_version" -1 "$OUT"
  expect "NAND, tampered: system log" \
    "bdinfo:bdinfo_sign_check(N)rsa verify error
bdinfo:bdinfo_read(N)sign check error" "$(log_since)"
  nand_put /test/decoy.img
  nand_table bdinfo2
  log_mark
  run_guest version
  expect "NAND, only a partition bdinfo2: bdinfo_version" -1 "$OUT"
  expect "NAND, only a partition bdinfo2: loader log" \
    "bdinfo:__bdinfo_read(N)read from bdinfo failed
bdinfo:bdinfo_read(N)error" "$(log_since)"
  nand_table bdinfo
  run_guest get serial
  expect "NAND, the decoy as bdinfo: its own records" "0 DECOY" "$RC $OUT"
fi

section "NAND, first erase block bad (nandsim badblocks=0)"
# The factory's nandwrite -p skips the bad block 0 and writes the image
# from block 1 on; the library must read it there.
if nand_load $LARGE_PAGE parts=4 badblocks=0; then
  WHERE="NAND, block 0 bad"
  expect "$WHERE: the kernel counts one bad block" 1 "$(cat "$SYS/bad_blocks")"
  nand_put /test/nand.img
  if blocks_hold /test/nand.img 1; then ok "$WHERE: nandwrite -p put the image into block 1"; else
    bad "$WHERE: block 1 does not hold the image"
  fi
  if blocks_hold /test/nand.img 0; then bad "$WHERE: block 0 holds the image"; else
    ok "$WHERE: block 0 does not hold the image"
  fi
  query_checks 2
  doctor_says "$WHERE" "[warn] bad-blocks: skipped 1 erase block (0)"
  # The write-back's own read of the image takes the same blocks: its
  # refusal is the NAND line, not a read failure or a changed image.
  touch /etc/rom_release
  log_mark
  run_guest check
  expect "$WHERE: bdinfo_check with a wrong plain MAC" -1 "$OUT"
  expect "$WHERE: the write-back refuses with its line" \
    "bdinfo:bdinfo_check(N)mac addr error
$NAND_REFUSAL" "$(log_since)"
  rm /etc/rom_release
  if blocks_hold /test/nand.img 1; then ok "$WHERE: block 1 still holds the image"; else
    bad "$WHERE: block 1 changed"
  fi
fi

section "NAND, small pages (512 bytes, 16 KiB blocks), block 1 bad"
# The image spans 4 erase blocks of this chip; with block 1 bad, nandwrite
# -p writes it to blocks 0, 2, 3 and 4. The partition is 16 blocks.
if nand_load $SMALL_PAGE parts=16 badblocks=1; then
  WHERE="NAND, small pages, block 1 bad"
  expect "$WHERE: write size" 512 "$(cat "$SYS/writesize")"
  expect "$WHERE: erase size" 16384 "$(cat "$SYS/erasesize")"
  expect "$WHERE: the kernel counts one bad block" 1 "$(cat "$SYS/bad_blocks")"
  nand_put /test/nand.img
  if blocks_hold /test/nand.img 0 2 3 4; then
    ok "$WHERE: nandwrite -p put the image into blocks 0, 2, 3, 4"
  else
    bad "$WHERE: blocks 0, 2, 3, 4 do not hold the image"
  fi
  if blocks_hold /test/nand.img 0 1 2 3; then bad "$WHERE: blocks 0 to 3 hold the image"; else
    ok "$WHERE: blocks 0 to 3 do not hold the image"
  fi
  query_checks 2
  doctor_says "$WHERE" "[warn] bad-blocks: skipped 1 erase block (1)"
fi

section "NAND, small pages, 8 and 9 bad blocks before the image"
# The doctor names the first 8 blocks skipped, and "..." when there are
# more. With blocks 1 to 8 bad the image is in blocks 0, 9, 10, 11; with
# 0 to 8 bad in blocks 9 to 12.
for bad_list in 1,2,3,4,5,6,7,8 0,1,2,3,4,5,6,7,8; do
  if nand_load $SMALL_PAGE parts=16 badblocks=$bad_list; then
    WHERE="NAND, small pages, blocks $bad_list bad"
    nand_put /test/nand.img
    run_guest version
    expect "$WHERE: bdinfo_version" 2 "$OUT"
    case $bad_list in
      0,*) doctor_says "$WHERE" "[warn] bad-blocks: skipped 9 erase blocks (0, 1, 2, 3, 4, 5, 6, 7, ...)" ;;
      *) doctor_says "$WHERE" "[warn] bad-blocks: skipped 8 erase blocks (1, 2, 3, 4, 5, 6, 7, 8)" ;;
    esac
  fi
done

section "NAND, bit flips on flash"
# Bits flipped on the chip behind the ECC's back (flip_bit), in the
# payload: the second ECC step of the second page. One flipped bit is
# within what the ECC corrects; as many more as the ECC's strength in the
# same step are beyond it.
if nand_load $LARGE_PAGE parts=4; then
  WHERE="NAND, bit flip"
  nand_put /test/nand.img
  page=$(cat "$SYS/writesize")
  step=$(cat "$SYS/ecc_step_size")
  strength=$(cat "$SYS/ecc_strength")
  at=$((page + step))
  corrected=$(cat "$SYS/corrected_bits")
  failures=$(cat "$SYS/ecc_failures")
  flip_bit 2 "$at"
  raw=$(nanddump -q -n -s "$page" -l "$page" "$DEV" 2>/dev/null | dd bs=1 skip="$step" count=1 2>/dev/null |
    od -An -tx1 | tr -d ' \n')
  want=$(dd if=/test/nand.img bs=1 skip="$at" count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  expect "$WHERE: the raw byte at $at has bit 2 flipped" "$(printf %02x $((want ^ 4)))" "$raw"
  log_mark
  query_checks 2
  expect "$WHERE: nothing logged" "" "$(log_since)"
  if [ "$(cat "$SYS/corrected_bits")" -gt "$corrected" ]; then
    ok "$WHERE: the kernel corrected bits ($corrected before, $(cat "$SYS/corrected_bits") after)"
  else
    bad "$WHERE: the kernel corrected no bit"
  fi
  expect "$WHERE: no ECC failure" "$failures" "$(cat "$SYS/ecc_failures")"
  doctor_says "$WHERE" "[info] bad-blocks: none before the end of the image"

  WHERE="NAND, bit flips beyond the ECC"
  i=1
  while [ "$i" -le "$strength" ]; do
    flip_bit 5 $((at + i))
    i=$((i + 1))
  done
  log_mark
  run_guest version
  expect "$WHERE: bdinfo_version" -1 "$OUT"
  expect "$WHERE: the loader's ECC line" \
    "bdinfo:__bdinfo_read(N)uncorrectable ECC error in bdinfo
bdinfo:bdinfo_read(N)error" "$(log_since)"
  if [ "$(cat "$SYS/ecc_failures")" -gt "$failures" ]; then
    ok "$WHERE: the kernel counts ECC failures ($failures before, $(cat "$SYS/ecc_failures") after)"
  else
    bad "$WHERE: the kernel counts no ECC failure"
  fi
  run_guest get serial
  expect "$WHERE: bdinfo_get_value fails, buffer untouched" 1 "$RC"
  # (3: a step before the authentication failed.)
  doctor_says "$WHERE" "[FAIL] read: uncorrectable ECC error in the image's blocks" 3
fi

section "NAND, bit flips on reads (nandsim bitflips=1)"
# nandsim flips one bit of a page it reads now and then (at random, about
# one read in a thousand), which the ECC corrects: every load must give
# the records, whether or not a flip came in. How many did is for the
# record only.
if nand_load $LARGE_PAGE parts=4 bitflips=1; then
  nand_put /test/nand.img
  corrected=$(cat "$SYS/corrected_bits")
  wrong=0
  i=0
  while [ "$i" -lt 20 ]; do
    run_guest get serial
    [ "$RC $OUT" = "0 QEMU-0001" ] || wrong=$((wrong + 1))
    i=$((i + 1))
  done
  expect "NAND, random bit flips: 20 loads, each with the records" 0 "$wrong"
  echo "(the kernel corrected $(($(cat "$SYS/corrected_bits") - corrected)) bit(s) meanwhile)"
fi
nand_unload
WHERE=''
