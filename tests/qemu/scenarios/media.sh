# Scenarios on the media beside raw MTD (sourced by guest.sh): a NAND
# partition the kernel marks read-only, a UBI volume on nandsim, and block
# partitions named in their GPT, on a virtio disk and on an SD card. The
# MTD table lists no "bdinfo" here: the library finds the UBI volume by its
# name in /sys/class/ubi and the block partition by the PARTNAME of its
# uevent in /sys/class/block, and tells the medium by the kernel's answers.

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
READ_ONLY="bdinfo:bdinfo_write_to_dev(N)bdinfo is read-only
$WRITE_FAILED"
set_uuid "$UUID"
# The NOR bank's partition "bdinfo" goes first.
if grep -q '^nor_map ' /proc/modules; then rmmod nor_map || bad "rmmod nor_map"; fi

section "NAND, read-only partition, first erase block bad"
# A factory partition marked read-only (the module mtd_ro clears the
# kernel's MTD_WRITEABLE, as "ro" in mtdparts does), its image written by
# nandwrite -p from block 1 on before: read from the good blocks, never
# written.
if [ "$HAVE_RO" != 1 ]; then
  echo "(no module mtd_ro: ${NOR_SKIP:-left out})"
elif nand_load $LARGE_PAGE parts=4 badblocks=0; then
  WHERE="read-only NAND, block 0 bad"
  nand_put /test/nand.img
  modprobe mtd_ro index="$INDEX" || bad "modprobe mtd_ro index=$INDEX"
  expect "$WHERE: the kernel marks it read-only" 0 $(($(cat "$SYS/flags") & 0x400))
  query_checks 2
  doctor_says "$WHERE" "[warn] bad-blocks: skipped 1 erase block (0)"
  doctor_has "$WHERE" "not writeable"
  touch /etc/rom_release
  log_mark
  run_guest check
  expect "$WHERE: bdinfo_check with a wrong plain MAC" -1 "$OUT"
  expect "$WHERE: the write-back refuses with its line" "bdinfo:bdinfo_check(N)mac addr error
$READ_ONLY" "$(log_since)"
  rm /etc/rom_release
  if blocks_hold /test/nand.img 1; then ok "$WHERE: block 1 still holds the image"; else
    bad "$WHERE: block 1 changed"
  fi
  rmmod mtd_ro || bad "rmmod mtd_ro"
fi

section "UBI volume on NAND (nandsim, ubiattach, ubimkvol -N bdinfo)"
# A 64-block partition attached to UBI; the dynamic volume "bdinfo" behind
# another, written by ubiupdatevol. The mac repair replaces the volume's
# logical erase block atomically; detached and attached again, the volume
# holds it.
ubi_attach() {
  ubiattach -m "$INDEX" -d 0 >/tmp/ubi.out 2>&1 || {
    bad "ubiattach -m $INDEX"
    cat /tmp/ubi.out
    return 1
  }
  wait_until 40 test -c /dev/ubi0
}
if nand_load $LARGE_PAGE parts=64 && modprobe ubi && ubi_attach; then
  hide_mtd_bdinfo
  WHERE="UBI volume"
  ubimkvol /dev/ubi0 -n 0 -N rootfs -s 256KiB >/dev/null || bad "ubimkvol rootfs"
  ubimkvol /dev/ubi0 -n 1 -N bdinfo -s 256KiB >/dev/null || bad "ubimkvol bdinfo"
  wait_until 40 test -c /dev/ubi0_1
  ubiupdatevol /dev/ubi0_1 /test/nand.img || bad "ubiupdatevol /dev/ubi0_1"
  query_checks 2
  doctor_has "$WHERE" "[ok]   medium: UBI volume, size "
  touch /etc/rom_release
  log_mark
  run_guest check
  expect "$WHERE: bdinfo_check repairs the plain MAC" 0 "$OUT"
  expect "$WHERE: only the repair's line" "bdinfo:bdinfo_check(N)mac addr error" "$(log_since)"
  expect "$WHERE: the volume holds the MAC" 001122334455 "$(hex_at /dev/ubi0_1 "$MAC_OFFSET" 6)"
  rm /etc/rom_release
  ubidetach -m "$INDEX" >/dev/null || bad "ubidetach"
  if ubi_attach && wait_until 40 test -c /dev/ubi0_1; then
    expect "$WHERE: attached again, the volume holds the MAC" 001122334455 \
      "$(hex_at /dev/ubi0_1 "$MAC_OFFSET" 6)"
    run_guest version
    expect "$WHERE: attached again, bdinfo_version" 2 "$OUT"
  fi
  # A static volume is replaced only whole: the write-back refuses it.
  ubirmvol /dev/ubi0 -n 1 || bad "ubirmvol bdinfo"
  ubimkvol /dev/ubi0 -n 1 -N bdinfo -t static -s 128KiB >/dev/null || bad "ubimkvol -t static"
  wait_until 40 test -c /dev/ubi0_1
  ubiupdatevol /dev/ubi0_1 /test/sign.img || bad "ubiupdatevol the static volume"
  WHERE="static UBI volume"
  log_mark
  run_guest signature /test/sig.b64
  expect "$WHERE: bdinfo_signature fails" -1 "$OUT"
  expect "$WHERE: the write-back refuses with its line" \
    "bdinfo:bdinfo_write_to_dev(N)bdinfo is a static UBI volume, replaced only whole
$WRITE_FAILED" "$(log_since)"
  expect "$WHERE: slot untouched" "$SIGN_SLOT" "$(hex_at /dev/ubi0_1 "$SIG_OFFSET" 128)"
  ubidetach -m "$INDEX" >/dev/null || bad "ubidetach"
  umount /proc/mtd
fi
nand_unload

section "block partition on a virtio disk (GPT name bdinfo)"
hide_mtd_bdinfo
# The disk's driver takes it now (block2mtd.sh let go of it).
[ -z "${GPT_VIRTIO:-}" ] || echo "$GPT_VIRTIO" >/sys/bus/virtio/drivers/virtio_blk/bind ||
  bad "bind $GPT_VIRTIO"
if wait_until 100 test -b /dev/vdb2; then
  WHERE="virtio vdb2"
  expect "$WHERE: the kernel names it" PARTNAME=bdinfo "$(grep '^PARTNAME=' /sys/class/block/vdb2/uevent)"
  query_checks 2
  doctor_has "$WHERE" "[ok]   medium: block partition, size 1048576 bytes, logical sector 512 bytes, writeable"
  touch /etc/rom_release
  blockdev --setro /dev/vdb2 || bad "blockdev --setro"
  log_mark
  run_guest check
  expect "$WHERE, read-only: bdinfo_check fails" -1 "$OUT"
  expect "$WHERE, read-only: the write-back refuses with its line" "bdinfo:bdinfo_check(N)mac addr error
$READ_ONLY" "$(log_since)"
  expect "$WHERE, read-only: the field is untouched" 001122334466 "$(hex_at /dev/vdb2 "$MAC_OFFSET" 6)"
  blockdev --setrw /dev/vdb2 || bad "blockdev --setrw"
  log_mark
  run_guest check
  expect "$WHERE: bdinfo_check repairs the plain MAC" 0 "$OUT"
  expect "$WHERE: only the repair's line" "bdinfo:bdinfo_check(N)mac addr error" "$(log_since)"
  expect "$WHERE: the partition holds the MAC" 001122334455 "$(hex_at /dev/vdb2 "$MAC_OFFSET" 6)"
  rm /etc/rom_release
else
  bad "no virtio disk vdb with partition 2"
fi

section "SD card (sdhci-pci, sd-card), and two partitions named bdinfo"
modprobe sdhci-pci || bad "modprobe sdhci-pci"
modprobe mmc_block || bad "modprobe mmc_block"
if wait_until 200 test -b /dev/mmcblk0p2; then
  WHERE="vdb2 and mmcblk0p2 named bdinfo"
  log_mark
  run_guest version
  expect "$WHERE: bdinfo_version" -1 "$OUT"
  expect "$WHERE: the lookup refuses to guess" \
    "bdinfo:bdinfo_lookup(N)2 block partitions named bdinfo, none taken
bdinfo:__bdinfo_read(N)read from bdinfo failed
bdinfo:bdinfo_read(N)error" "$(log_since)"
  doctor_has "$WHERE" '[FAIL] lookup: 2 block partitions named "bdinfo"' 3
  # The virtio disk goes: its driver lets go of it.
  vdev=$(basename "$(readlink /sys/block/vdb/device)")
  echo "$vdev" >/sys/bus/virtio/drivers/virtio_blk/unbind || bad "unbind $vdev"
  wait_until 40 test ! -e /sys/class/block/vdb2 || bad "vdb2 stays"
  WHERE="SD mmcblk0p2"
  run_guest version
  expect "$WHERE: bdinfo_version" 2 "$OUT"
  # (The board is of another chip: the doctor's verdict is 1.)
  doctor_has "$WHERE" "[ok]   medium: block partition, size 1048576 bytes, logical sector 512 bytes, writeable" 1
  run_guest signature /test/sig.b64
  expect "$WHERE: bdinfo_signature stores, chip still foreign" -1 "$OUT"
  expect "$WHERE: the slot holds the signature" "$(od -An -v -tx1 /test/sig.bin | tr -d ' \n')" \
    "$(hex_at /dev/mmcblk0p2 "$SIG_OFFSET" 128)"
  sync
else
  bad "no SD card partition mmcblk0p2"
fi
umount /proc/mtd 2>/dev/null
