#!/bin/sh
# The checks inside the test guest, run on the serial console once busybox
# init has run the boot scripts (rcS: syslogd, then /etc/init.d/S??*).
#
# At boot, release firmware's init script S05bdinfo-check ran "bdinfo check"
# on a board that fails it (a tampered image): its line and the library's
# are in the system log, and the boot went on to run this script.
#
# The scenarios run one medium at a time (/test/scenarios/*.sh), as far as
# the guest's kernel has the drivers (config.sh, from run.sh, says which):
#
#   block2mtd.sh  a raw drive (/dev/vda) backed by a file on the host, made
#                 an MTD device by block2mtd, with partitions added by
#                 mtdpart: RAM-like flash (MTD_RAM), a write overwrites in
#                 place; the lookup behind a decoy "bdinfo2", both image
#                 versions, the /dev/mtd/mtdN fallback, the mac repair and
#                 the signature store, a tampered image.
#   nand.sh       NAND chips simulated by nandsim, written with
#                 `nandwrite -p` as the factory does: the same reads, the
#                 write-back refused, a bad first erase block, a bad block
#                 inside a small-page image, and bit flips that the ECC
#                 corrects or cannot correct.
#   nor.sh        qemu's CFI flash (the pc machine's pflash) driven by the
#                 kernel's CFI driver: a field written only where it needs
#                 no erase.
#   media.sh      a read-only NAND partition with a bad first block, a UBI
#                 volume on nandsim, block partitions named in their GPT on
#                 a virtio disk and an SD card, and two of them at once.
#
# Booted by run.sh --bench, the guest runs the media benchmark alone
# (bench.sh); booted by run.sh --powercut, one phase of a power cut.
#
# Each check prints "ok - ..." or "FAIL - ..."; the script ends with the
# line "bdinfo-qemu: N passed, N failed" and fails when any check failed.
# With block2mtd the host then compares the drive file with what the
# writes must have left in it.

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
# wait_until TRIES COMMAND...: runs COMMAND every 50 ms until it succeeds,
# at most TRIES waits (the kernel makes disks, partitions and device nodes
# a little after the module or the ioctl that asks for them).
wait_until() {
  tries=$1
  shift
  until "$@"; do
    [ "$tries" -gt 0 ] || return 1
    tries=$((tries - 1))
    usleep 50000
  done
}
# bdinfo_device: sets INDEX and DEV to the partition /proc/mtd lists as
# "bdinfo", and waits for its character device.
bdinfo_device() {
  INDEX=$(sed -n 's/^mtd\([0-9][0-9]*\): .* "bdinfo"$/\1/p' /proc/mtd)
  DEV=/dev/mtd$INDEX
  wait_until 40 test -c "$DEV"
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
barrier_logged() {
  tail -n +$((MARK + 1)) "$LOG" | grep -q "guest-sh: barrier $BARRIER\$"
}
log_since() {
  BARRIER=$(($(cat /tmp/barrier 2>/dev/null || echo 0) + 1))
  echo "$BARRIER" >/tmp/barrier
  logger -p user.info -t guest-sh "barrier $BARRIER"
  if ! wait_until 99 barrier_logged; then
    echo "(barrier $BARRIER never reached the log)"
    return
  fi
  tail -n +$((MARK + 1)) "$LOG" |
    sed -n "s/^.* user\\.err ${1:-bdinfo-guest}: \\(bdinfo:.*\\)\$/\\1/p" |
    sed 's/(\([0-9][0-9]*\))/(N)/'
}

# ---- The bdinfo command ------------------------------------------------------
# cli_checks VERSION: the command's queries on the image now on the
# partition, against the same expectations as the library's.
cli_checks() {
  expect "${WHERE:+$WHERE }v$1: bdinfo version" "$1" "$(bdinfo version 2>&1)"
  expect "${WHERE:+$WHERE }v$1: bdinfo get serial" "QEMU-0001" "$(bdinfo get serial 2>&1)"
  if bdinfo list 2>&1 | cmp -s - /test/expected.list; then
    ok "${WHERE:+$WHERE }v$1: bdinfo list"
  else
    bad "${WHERE:+$WHERE }v$1: bdinfo list differs:"
    bdinfo list 2>&1 | diff /test/expected.list -
  fi
  json=$(bdinfo list --json 2>&1)
  case $json in
    "{\"version\":$1,\"records\":[{\"name\":\"mac\",\"value\":\"$V2_MAC\"},"*)
      ok "${WHERE:+$WHERE }v$1: bdinfo list --json" ;;
    *) bad "${WHERE:+$WHERE }v$1: bdinfo list --json: $json" ;;
  esac
}

# ---- Media beside the MTD table ------------------------------------------------
# hide_mtd_bdinfo: a table over /proc/mtd without a "bdinfo" line, so that
# the lookup goes on to the other media.
hide_mtd_bdinfo() {
  if grep -q ' /proc/mtd ' /proc/mounts; then umount /proc/mtd || bad "umount the table"; fi
  sed 's/"bdinfo"$/"not-bdinfo"/' /proc/mtd >/tmp/mtd.hidden
  mount --bind /tmp/mtd.hidden /proc/mtd || bad "bind the table without bdinfo"
}
# doctor_has WHAT TEXT [STATUS]: `bdinfo doctor` prints a line holding TEXT
# and exits with STATUS (0 when not given).
doctor_has() {
  [ "$HAVE_CLI" = 1 ] || return 0
  bdinfo doctor >/tmp/doctor.out 2>/tmp/doctor.err
  status=$?
  expect "$1: bdinfo doctor exits" "${3:-0}" "$status"
  if grep -qF "$2" /tmp/doctor.out; then ok "$1: bdinfo doctor: $2"; else
    bad "$1: bdinfo doctor does not print '$2'"
    sed 's/^/  doctor: /' /tmp/doctor.out /tmp/doctor.err
  fi
}
WRITE_FAILED="bdinfo:__bdinfo_write(N)write to bdinfo failed"
# refuses_tampered: the image now on the medium ($WHERE), one flipped
# payload byte, does not load, with the signature check's lines, and gives
# no value.
refuses_tampered() {
  log_mark
  run_guest version
  expect "$WHERE, tampered: bdinfo_version" -1 "$OUT"
  expect "$WHERE, tampered: system log" \
    "bdinfo:bdinfo_sign_check(N)rsa verify error
bdinfo:bdinfo_read(N)sign check error" "$(log_since)"
  run_guest get mac
  expect "$WHERE, tampered: bdinfo_get_value mac fails" 1 "$RC"
}
# EVERY_MEDIUM (config.sh; the malta guest, which CI does not run): the
# media that the guests CI runs check for their write rules alone also load
# and query an image, refuse a tampered one, and take a signature where
# they are writeable.

# ---- Flash identifier ------------------------------------------------------
# The stock kernel publishes no flash identifier: a tmpfs over
# /proc/sys/dev carries the file instead.
mount -t tmpfs tmpfs /proc/sys/dev
set_uuid() {
  printf '%s\n' "$1" >/proc/sys/dev/flash_uuid
}

section "setup"
[ -S /dev/log ] || bad "syslogd made no /dev/log"

# A boot of the media benchmark runs that alone.
if grep -q 'bdinfo_bench=' /proc/cmdline; then
  . /test/scenarios/bench.sh
  echo "bdinfo-qemu: $PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
  exit
fi

# A boot of the power-cut run does its one phase only.
if grep -q 'bdinfo_cut=' /proc/cmdline; then
  . /test/scenarios/powercut.sh
  echo "bdinfo-qemu: $PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
  exit
fi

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

# ---- Queries on a version-2 and a version-1 image --------------------------
# query_checks VERSION: the queries on the image now on the partition; their
# descriptions begin with $WHERE (the medium) when it is set.
WHERE=''
query_checks() {
  run_guest version
  expect "${WHERE:+$WHERE }v$1: bdinfo_version" "$1" "$OUT"
  while IFS= read -r line; do
    name=${line%% = *}
    run_guest get "$name"
    expect "${WHERE:+$WHERE }v$1: bdinfo_get_value $name" "0 ${line#* = }" "$RC $OUT"
  done </test/records.txt
  run_guest get absent
  expect "${WHERE:+$WHERE }v$1: bdinfo_get_value of an absent name fails, buffer untouched" 1 "$RC"
  bdinfo-guest list >/tmp/listing 2>&1
  if cmp -s /tmp/listing /test/expected.list; then
    ok "${WHERE:+$WHERE }v$1: bdinfo_list_entry"
  else
    bad "${WHERE:+$WHERE }v$1: bdinfo_list_entry differs:"
    diff /test/expected.list /tmp/listing
  fi
  if [ "$HAVE_CLI" = 1 ]; then cli_checks "$1"; fi
}

if [ "$HAVE_BLOCK2MTD" = 1 ]; then
  . /test/scenarios/block2mtd.sh
else
  section "block2mtd"
  echo "(this kernel has no block2mtd: the scenarios on RAM-like flash and the write-backs that store are left out)"
fi
. /test/scenarios/nand.sh
if [ "$HAVE_NOR" = 1 ]; then
  . /test/scenarios/nor.sh
else
  section "NOR"
  echo "(no NOR: ${NOR_SKIP:-left out})"
fi

. /test/scenarios/media.sh

section "end"
echo "bdinfo-qemu: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
