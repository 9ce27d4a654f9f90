#!/bin/sh
# The checks inside the test guest, run on the serial console once busybox
# init has run the boot scripts (rcS: syslogd, then /etc/init.d/S??*).
#
# At boot, release firmware's init script S05bdinfo-check ran "bdinfo check"
# on a board that fails it (a tampered image): its line and the library's
# are in the system log, and the boot went on to run this script.
#
# The flash is a raw drive (/dev/vda) backed by a file on the host, made an
# MTD device by block2mtd. Partitions are added on top of it with mtdpart:
# "factory" (mtd1) and a decoy "bdinfo2" (mtd2) holding a valid image of
# other records, then, one scenario at a time, "bdinfo" (mtd3) over the
# region of the drive that holds the scenario's image. The library thus
# finds its partition through the kernel's "/proc/mtd" at an index other
# than 0, behind a partition whose name begins with its own.
#
# block2mtd devices behave like RAM (MTD_RAM): a write overwrites in place
# without an erase; they show the lookup, the reads and the write-back
# through the kernel's MTD character devices. A last scenario puts "bdinfo"
# on a NAND chip simulated by nandsim (2 KiB pages), written with
# `nandwrite -p` as the factory does: the library reads it, and refuses to
# rewrite it in place. The last one puts it on NOR: qemu's CFI flash (the
# pc machine's pflash) driven by the kernel's CFI driver; the image is
# programmed after an erase, and the library writes a field only where it
# needs no erase. (qemu's flash stores what is programmed rather than
# clearing bits only, so a write the library let through that real NOR
# would mangle would not show here; the library's refusals do.)
#
# Each check prints "ok - ..." or "FAIL - ..."; the script ends with the
# line "bdinfo-qemu: N passed, N failed" and fails when any check failed.
# The host then compares the drive file with what the writes below must
# have left in it.

# shellcheck source=/dev/null
. /test/config.sh

PASSED=0
FAILED=0
LOG=/var/log/messages

# section TITLE: a heading with the guest's uptime, for timing.
section() {
  echo "== $* (at $(cut -d' ' -f1 /proc/uptime) s)"
}
ok() {
  PASSED=$((PASSED + 1))
  echo "ok - $*"
}
bad() {
  FAILED=$((FAILED + 1))
  echo "FAIL - $*"
}
# expect DESCRIPTION EXPECTED ACTUAL
expect() {
  if [ "$3" = "$2" ]; then ok "$1"; else bad "$1: expected '$2', got '$3'"; fi
}
# run_guest ARGS...: runs bdinfo-guest, leaves its output in OUT and its
# exit status in RC.
run_guest() {
  OUT=$(bdinfo-guest "$@" 2>/tmp/guest.err)
  RC=$?
  if [ -s /tmp/guest.err ]; then sed 's/^/  stderr: /' /tmp/guest.err; fi
}
# hex_at DEVICE OFFSET COUNT: the bytes as lowercase hex without blanks.
hex_at() {
  dd if="$1" bs=1 skip="$2" count="$3" 2>/dev/null | od -An -v -tx1 | tr -d ' \n'
}

# ---- System log: busybox syslogd writing $LOG (started by rcS) ----------
# log_mark remembers the end of the log. log_since [IDENT] prints the
# library's lines logged after the mark at user.err by the program IDENT
# (bdinfo-guest when not given), with their line numbers replaced by N. It first logs a barrier line of its own and waits
# for it: the datagrams of /dev/log reach syslogd in the order they were
# sent, so every line logged before the barrier is in the file by then.
# (It runs in a command substitution: its count lives in a file.)
log_mark() {
  MARK=$(wc -l <"$LOG")
}
log_since() {
  BARRIER=$(($(cat /tmp/barrier 2>/dev/null || echo 0) + 1))
  echo "$BARRIER" >/tmp/barrier
  logger -p user.info -t guest-sh "barrier $BARRIER"
  tries=0
  until tail -n +$((MARK + 1)) "$LOG" | grep -q "guest-sh: barrier $BARRIER\$"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then
      echo "(barrier $BARRIER never reached the log)"
      return
    fi
    usleep 50000
  done
  tail -n +$((MARK + 1)) "$LOG" |
    sed -n "s/^.* user\\.err ${1:-bdinfo-guest}: \\(bdinfo:.*\\)\$/\\1/p" |
    sed 's/(\([0-9][0-9]*\))/(N)/'
}

# ---- The bdinfo command ------------------------------------------------------
# cli_checks VERSION: the command's queries on the image now on the
# partition, against the same expectations as the library's.
cli_checks() {
  expect "v$1: bdinfo version" "$1" "$(bdinfo version 2>&1)"
  expect "v$1: bdinfo get serial" "QEMU-0001" "$(bdinfo get serial 2>&1)"
  if bdinfo list 2>&1 | cmp -s - /test/expected.list; then
    ok "v$1: bdinfo list"
  else
    bad "v$1: bdinfo list differs:"
    bdinfo list 2>&1 | diff /test/expected.list -
  fi
  json=$(bdinfo list --json 2>&1)
  case $json in
    "{\"version\":$1,\"records\":[{\"name\":\"mac\",\"value\":\"$V2_MAC\"},"*)
      ok "v$1: bdinfo list --json" ;;
    *) bad "v$1: bdinfo list --json: $json" ;;
  esac
}

# ---- Partition "bdinfo" --------------------------------------------------
# add_bdinfo OFFSET: the partition over the drive region at OFFSET; sets
# DEV to its character device.
add_bdinfo() {
  mtdpart add /dev/mtd0 bdinfo "$1" "$PART_SIZE" || bad "mtdpart add bdinfo at $1"
  INDEX=$(sed -n 's/^mtd\([0-9][0-9]*\): .* "bdinfo"$/\1/p' /proc/mtd)
  DEV=/dev/mtd$INDEX
  n=0
  while [ ! -c "$DEV" ] && [ $n -lt 40 ]; do
    usleep 50000
    n=$((n + 1))
  done
}
del_bdinfo() {
  mtdpart del /dev/mtd0 "$INDEX" || bad "mtdpart del $INDEX"
}

# ---- Flash identifier ------------------------------------------------------
# The stock kernel publishes no flash identifier: a tmpfs over
# /proc/sys/dev carries the file instead.
mount -t tmpfs tmpfs /proc/sys/dev
set_uuid() {
  printf '%s\n' "$1" >/proc/sys/dev/flash_uuid
}

section "setup"
[ -S /dev/log ] || bad "syslogd made no /dev/log"

if [ "$HAVE_BOOT" = 1 ]; then
  section "boot check"
  # The lines of the command (the library's, under its identity), of the
  # init script and of rcS since the boot, in the order logged; the barrier
  # of log_since makes sure they have all reached the log.
  MARK=0
  log_since >/dev/null
  expect "boot: the failed check's lines in the system log" \
    "bdinfo.err bdinfo:bdinfo_sign_check(N)rsa verify error
bdinfo.err bdinfo:bdinfo_read(N)sign check error
bdinfo-check.err the board is not consistent, or it cannot be checked
rcS.notice /etc/init.d/S05bdinfo-check start: exit 0" \
    "$(sed -n -E 's/^.* user\.([a-z]+) (bdinfo|bdinfo-check|rcS): /\2.\1 /p' "$LOG" |
      sed 's/(\([0-9][0-9]*\))/(N)/')"
  # The checks below begin on development firmware, without a board file.
  rm -f /etc/rom_release /bdinfo
fi

modprobe virtio_pci || bad "modprobe virtio_pci"
modprobe virtio_blk || bad "modprobe virtio_blk"
n=0
while [ ! -b /dev/vda ] && [ $n -lt 100 ]; do
  usleep 50000
  n=$((n + 1))
done
modprobe block2mtd "block2mtd=/dev/vda,$ERASE_SIZE" || bad "modprobe block2mtd"
n=0
while ! grep -q '^mtd0:' /proc/mtd && [ $n -lt 40 ]; do
  usleep 50000
  n=$((n + 1))
done
mtdpart add /dev/mtd0 factory "$OFF_FACTORY" "$PART_SIZE" || bad "mtdpart add factory"
mtdpart add /dev/mtd0 bdinfo2 "$OFF_DECOY" "$PART_SIZE" || bad "mtdpart add bdinfo2"
cat /proc/mtd

# Without a "bdinfo" partition (and no file bdinfo in the working
# directory), the decoy must not be taken for it.
log_mark
run_guest version
expect "no partition bdinfo beside bdinfo2: bdinfo_version" -1 "$OUT"
expect "no partition bdinfo: loader log" \
  "bdinfo:__bdinfo_read(N)read from bdinfo failed
bdinfo:bdinfo_read(N)error" "$(log_since)"

# ---- Queries on a version-2 and a version-1 image --------------------------
# query_checks VERSION: the queries on the image now on the partition.
query_checks() {
  run_guest version
  expect "v$1: bdinfo_version" "$1" "$OUT"
  while IFS= read -r line; do
    name=${line%% = *}
    run_guest get "$name"
    expect "v$1: bdinfo_get_value $name" "0 ${line#* = }" "$RC $OUT"
  done </test/records.txt
  run_guest get absent
  expect "v$1: bdinfo_get_value of an absent name fails, buffer untouched" 1 "$RC"
  bdinfo-guest list >/tmp/listing 2>&1
  if cmp -s /tmp/listing /test/expected.list; then
    ok "v$1: bdinfo_list_entry"
  else
    bad "v$1: bdinfo_list_entry differs:"
    diff /test/expected.list /tmp/listing
  fi
  if [ "$HAVE_CLI" = 1 ]; then cli_checks "$1"; fi
}

section "version-2 image"
add_bdinfo "$OFF_V2"
expect "bdinfo is listed as" "mtd3: 00010000 00001000 \"bdinfo\"" \
  "$(grep '"bdinfo"$' /proc/mtd)"
query_checks 2

section "/dev/mtd/mtdN fallback"
# Without /dev/mtd3 the library opens /dev/mtd/mtd3, and nothing else.
rm "$DEV"
mkdir -p /dev/mtd
mknod "/dev/mtd/mtd$INDEX" c 90 $((INDEX * 2))
run_guest version
expect "fallback /dev/mtd/mtd$INDEX: bdinfo_version" 2 "$OUT"
run_guest get mac
expect "fallback /dev/mtd/mtd$INDEX: bdinfo_get_value mac" "0 $V2_MAC" "$RC $OUT"
rm "/dev/mtd/mtd$INDEX"
run_guest version
expect "neither /dev/mtd$INDEX nor /dev/mtd/mtd$INDEX: bdinfo_version" -1 "$OUT"
mknod "$DEV" c 90 $((INDEX * 2))
del_bdinfo

section "version-1 image"
add_bdinfo "$OFF_V1"
query_checks 1
del_bdinfo

section "release check repairs the mac field"
add_bdinfo "$OFF_RELEASE"
set_uuid "$UUID"
log_mark
run_guest check
expect "development firmware: bdinfo_check" 0 "$OUT"
expect "development firmware: mac field left alone" "$RELEASE_FIELD" \
  "$(hex_at "$DEV" "$MAC_OFFSET" 6)"
touch /etc/rom_release
run_guest check
expect "release firmware: bdinfo_check" 0 "$OUT"
expect "release firmware: mac field repaired on the device" "$RELEASE_MAC" \
  "$(hex_at "$DEV" "$MAC_OFFSET" 6)"
expect "release firmware: one mac line in the system log" \
  "bdinfo:bdinfo_check(N)mac addr error" "$(log_since)"
log_mark
run_guest check
expect "repaired board: bdinfo_check" 0 "$OUT"
run_guest version
expect "repaired board: image still authentic" 2 "$OUT"
expect "repaired board: nothing logged" "" "$(log_since)"
del_bdinfo

section "signature on a board of another flash chip"
add_bdinfo "$OFF_SIGN"
log_mark
run_guest check-uuid
expect "foreign chip: bdinfo_check_uuid" -1 "$OUT"
run_guest check
expect "foreign chip: bdinfo_check" -1 "$OUT"
run_guest signature /test/sig96.b64
expect "bdinfo_signature of 96 bytes" -1 "$OUT"
expect "bdinfo_signature of 96 bytes: slot untouched" "$SIGN_SLOT" \
  "$(hex_at "$DEV" "$SIG_OFFSET" 128)"
run_guest signature /test/sig.b64
expect "bdinfo_signature stores, chip still foreign" -1 "$OUT"
expect "bdinfo_signature: slot holds the signature" "$(od -An -v -tx1 /test/sig.bin | tr -d ' \n')" \
  "$(hex_at "$DEV" "$SIG_OFFSET" 128)"
expect "foreign chip: nothing logged" "" "$(log_since)"
set_uuid "$SIGN_FUUID"
run_guest signature /test/sig2.b64
expect "bdinfo_signature on a matching chip writes nothing" 0 "$OUT"
set_uuid "$UUID"
del_bdinfo
rm /etc/rom_release

section "tampered image"
add_bdinfo "$OFF_TAMPERED"
log_mark
run_guest version
expect "tampered: bdinfo_version" -1 "$OUT"
expect "tampered: system log" \
  "bdinfo:bdinfo_sign_check(N)rsa verify error
bdinfo:bdinfo_read(N)sign check error" "$(log_since)"
run_guest get mac
expect "tampered: bdinfo_get_value fails" 1 "$RC"
if [ "$HAVE_CLI" = 1 ]; then
  # The command logs under its own identity, and to stderr as well.
  log_mark
  bdinfo version >/tmp/cli.out 2>/tmp/cli.err
  expect "tampered: bdinfo version fails (3: the image does not load)" 3 "$?"
  expect "tampered: bdinfo version system log" \
    "bdinfo:bdinfo_sign_check(N)rsa verify error
bdinfo:bdinfo_read(N)sign check error" "$(log_since bdinfo)"
  expect "tampered: bdinfo version stderr" \
    "bdinfo: bdinfo:bdinfo_sign_check(N)rsa verify error
bdinfo: bdinfo:bdinfo_read(N)sign check error
bdinfo: version: the board information image does not load" \
    "$(sed 's/(\([0-9][0-9]*\))/(N)/' /tmp/cli.err)"
fi
del_bdinfo

section "NAND (nandsim, 2 KiB pages, 128 KiB blocks)"
# A 64 MiB chip with 2 KiB pages (its ID bytes say so), all in guest memory;
# its first partition is 4 erase blocks (512 KiB). nandsim names its
# partitions itself, and Debian's kernel neither parses "mtdparts=" nor
# exposes the chip for mtdpart, so the table the library reads lists that
# partition as "bdinfo": a copy of /proc/mtd with that one name changed,
# bound over /proc/mtd. Its device node is the real NAND partition.
modprobe nandsim first_id_byte=0x20 second_id_byte=0xa2 third_id_byte=0x00 \
  fourth_id_byte=0x15 parts=4 || bad "modprobe nandsim"
INDEX=$(sed -n 's/^mtd\([0-9][0-9]*\): .*"NAND simulator partition 0"$/\1/p' /proc/mtd)
if [ -z "$INDEX" ]; then
  bad "nandsim registered no partition"
  cat /proc/mtd
else
  sed 's/"NAND simulator partition 0"$/"bdinfo"/' /proc/mtd >/tmp/mtd.table
  mount --bind /tmp/mtd.table /proc/mtd || bad "bind the table over /proc/mtd"
  DEV=/dev/mtd$INDEX
  n=0
  while [ ! -c "$DEV" ] && [ $n -lt 40 ]; do
    usleep 50000
    n=$((n + 1))
  done
  expect "NAND partition: write size" 2048 "$(cat /sys/class/mtd/mtd"$INDEX"/writesize)"
  expect "NAND partition: type" nand "$(cat /sys/class/mtd/mtd"$INDEX"/type)"
  flash_erase -q "$DEV" 0 0 || bad "flash_erase $DEV"
  nandwrite -q -p "$DEV" /test/nand.img || bad "nandwrite -p $DEV"
  query_checks 2
  nanddump -q -f /tmp/nand.before "$DEV" || bad "nanddump before"
  touch /etc/rom_release
  set_uuid "$UUID"
  log_mark
  run_guest check
  expect "NAND: bdinfo_check with a wrong plain MAC" -1 "$OUT"
  expect "NAND: the write-back refuses with its line" \
    "bdinfo:bdinfo_check(N)mac addr error
bdinfo:bdinfo_write_to_dev(N)bdinfo is NAND flash, written in whole pages only
bdinfo:__bdinfo_write(N)write to bdinfo failed" "$(log_since)"
  if [ "$HAVE_CLI" = 1 ]; then
    log_mark
    bdinfo check >/dev/null 2>&1
    expect "NAND: bdinfo check fails" 1 "$?"
    expect "NAND: bdinfo check logs the NAND line" \
      "bdinfo:bdinfo_check(N)mac addr error
bdinfo:bdinfo_write_to_dev(N)bdinfo is NAND flash, written in whole pages only
bdinfo:__bdinfo_write(N)write to bdinfo failed" "$(log_since bdinfo)"
  fi
  nanddump -q -f /tmp/nand.after "$DEV" || bad "nanddump after"
  if cmp -s /tmp/nand.before /tmp/nand.after; then
    ok "NAND: nanddump of the partition unchanged"
  else
    bad "NAND: the partition changed"
  fi
  if head -c "$(wc -c </test/nand.img)" /tmp/nand.after | cmp -s - /test/nand.img; then
    ok "NAND: the partition begins with the image as written"
  else
    bad "NAND: the partition does not begin with the image"
  fi
  run_guest version
  expect "NAND: the image still loads" 2 "$OUT"
  rm /etc/rom_release
  umount /proc/mtd || bad "umount the table"
fi

section "NOR (the kernel's CFI driver on qemu's pflash)"
# nor_put IMAGE: the factory's way onto NOR: erase the partition, then
# program the image.
nor_put() {
  flash_erase -q "$DEV" 0 0 || bad "flash_erase $DEV"
  dd if="$1" of="$DEV" bs=4096 2>/dev/null || bad "program $1 into $DEV"
}
# nor_is IMAGE: whether the partition begins with IMAGE.
nor_is() {
  dd if="$DEV" bs=4096 2>/dev/null | head -c "$(wc -c <"$1")" | cmp -s - "$1"
}
if [ "$HAVE_NOR" != 1 ]; then
  echo "(no NOR bank: left out)"
else
  modprobe cfi_probe || bad "modprobe cfi_probe"
  modprobe cfi_cmdset_0001 || bad "modprobe cfi_cmdset_0001"
  modprobe nor_map phys="$NOR_PHYS" size="$NOR_SIZE" || bad "modprobe nor_map"
  INDEX=$(sed -n 's/^mtd\([0-9][0-9]*\): .* "bdinfo"$/\1/p' /proc/mtd)
  DEV=/dev/mtd$INDEX
  n=0
  while [ ! -c "$DEV" ] && [ $n -lt 40 ]; do
    usleep 50000
    n=$((n + 1))
  done
  expect "NOR partition: type" nor "$(cat /sys/class/mtd/mtd"$INDEX"/type)"
  expect "NOR partition: writeable, bit-writeable, erase needed" 0xc00 \
    "$(cat /sys/class/mtd/mtd"$INDEX"/flags)"
  # What the emulated chip does with a program over programmed bits (real
  # NOR would read 00), in the spare bytes behind the image; for the record.
  flash_erase -q "$DEV" 0 0 || bad "flash_erase $DEV"
  printf '\017' | dd of="$DEV" bs=1 seek=60000 2>/dev/null
  printf '\360' | dd of="$DEV" bs=1 seek=60000 2>/dev/null
  echo "(NOR: f0 programmed over 0f reads $(hex_at "$DEV" 60000 1))"
  touch /etc/rom_release
  set_uuid "$UUID"

  nor_put /test/nor_erased.img
  log_mark
  run_guest check
  expect "NOR, mac field erased: bdinfo_check repairs" 0 "$OUT"
  expect "NOR, mac field erased: the field holds the record's MAC" "$RELEASE_MAC" \
    "$(hex_at "$DEV" "$MAC_OFFSET" 6)"
  expect "NOR, mac field erased: one mac line" "bdinfo:bdinfo_check(N)mac addr error" "$(log_since)"
  run_guest version
  expect "NOR, mac field erased: the image still loads" 2 "$OUT"

  nor_put /test/nor_other.img
  log_mark
  run_guest check
  expect "NOR, other bits in the mac field: bdinfo_check" -1 "$OUT"
  expect "NOR, other bits in the mac field: the erase line" \
    "bdinfo:bdinfo_check(N)mac addr error
bdinfo:bdinfo_write_to_dev(N)bdinfo needs an erase to take the change
bdinfo:__bdinfo_write(N)write to bdinfo failed" "$(log_since)"
  if nor_is /test/nor_other.img; then ok "NOR, other bits in the mac field: nothing written"; else
    bad "NOR, other bits in the mac field: the partition changed"
  fi
  rm /etc/rom_release

  nor_put /test/sign.img
  log_mark
  run_guest signature /test/sig.b64
  expect "NOR, sig_slot erased: bdinfo_signature stores, chip still foreign" -1 "$OUT"
  expect "NOR, sig_slot erased: the slot holds the signature" \
    "$(od -An -v -tx1 /test/sig.bin | tr -d ' \n')" "$(hex_at "$DEV" "$SIG_OFFSET" 128)"
  expect "NOR, sig_slot erased: nothing logged" "" "$(log_since)"

  nor_put /test/nor_sign_other.img
  log_mark
  run_guest signature /test/sig.b64
  expect "NOR, sig_slot programmed: bdinfo_signature" -1 "$OUT"
  expect "NOR, sig_slot programmed: the erase line" \
    "bdinfo:bdinfo_write_to_dev(N)bdinfo needs an erase to take the change
bdinfo:__bdinfo_write(N)write to bdinfo failed" "$(log_since)"
  if nor_is /test/nor_sign_other.img; then ok "NOR, sig_slot programmed: nothing written"; else
    bad "NOR, sig_slot programmed: the partition changed"
  fi
  run_guest version
  expect "NOR, sig_slot programmed: the image still loads" 2 "$OUT"
fi

section "end"
echo "bdinfo-qemu: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
