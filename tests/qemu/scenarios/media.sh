# Scenarios on the media beside raw MTD (sourced by guest.sh): a NAND
# partition the kernel marks read-only, a UBI volume on nandsim, and block
# partitions named in their GPT, on a virtio disk (GPT_DISK: vdb beside the
# flash drive, vda on the Arm guest) and on an SD card. The
# MTD table lists no "bdinfo" here: the library finds the UBI volume by its
# name in /sys/class/ubi and the block partition by the PARTNAME of its
# uevent in /sys/class/block, and tells the medium by the kernel's answers.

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
  echo "(no module mtd_ro: ${RO_SKIP:-${NOR_SKIP:-left out}})"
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
  if [ "${EVERY_MEDIUM:-}" = 1 ]; then
    nand_put /test/tampered.img
    modprobe mtd_ro index="$INDEX" || bad "modprobe mtd_ro index=$INDEX"
    refuses_tampered
    rmmod mtd_ro || bad "rmmod mtd_ro"
  fi
fi

. /test/scenarios/ubi.sh

section "block partition on a virtio disk (GPT name bdinfo)"
hide_mtd_bdinfo
GPT_PART=${GPT_DISK}2
# The disk's driver takes it now (block2mtd.sh let go of it); where no
# scenario before loaded the driver (the Arm guest), it is loaded here.
if [ -n "${GPT_VIRTIO:-}" ]; then
  echo "$GPT_VIRTIO" >/sys/bus/virtio/drivers/virtio_blk/bind || bad "bind $GPT_VIRTIO"
elif ! grep -q '^virtio_blk ' /proc/modules; then
  modprobe virtio_mmio || bad "modprobe virtio_mmio"
  modprobe virtio_blk || bad "modprobe virtio_blk"
fi
if wait_until 100 test -b "/dev/$GPT_PART"; then
  WHERE="virtio $GPT_PART"
  expect "$WHERE: the kernel names it" PARTNAME=bdinfo "$(grep '^PARTNAME=' "/sys/class/block/$GPT_PART/uevent")"
  query_checks 2
  doctor_has "$WHERE" "[ok]   medium: block partition, size 1048576 bytes, logical sector 512 bytes, writeable"
  touch /etc/rom_release
  blockdev --setro "/dev/$GPT_PART" || bad "blockdev --setro"
  log_mark
  run_guest check
  expect "$WHERE, read-only: bdinfo_check fails" -1 "$OUT"
  expect "$WHERE, read-only: the write-back refuses with its line" "bdinfo:bdinfo_check(N)mac addr error
$READ_ONLY" "$(log_since)"
  expect "$WHERE, read-only: the field is untouched" 001122334466 "$(hex_at "/dev/$GPT_PART" "$MAC_OFFSET" 6)"
  blockdev --setrw "/dev/$GPT_PART" || bad "blockdev --setrw"
  log_mark
  run_guest check
  expect "$WHERE: bdinfo_check repairs the plain MAC" 0 "$OUT"
  expect "$WHERE: only the repair's line" "bdinfo:bdinfo_check(N)mac addr error" "$(log_since)"
  expect "$WHERE: the partition holds the MAC" 001122334455 "$(hex_at "/dev/$GPT_PART" "$MAC_OFFSET" 6)"
  rm /etc/rom_release
  if [ "${EVERY_MEDIUM:-}" = 1 ]; then
    # The repaired image comes back afterwards: the host compares the disk.
    dd if="/dev/$GPT_PART" of=/tmp/gpt.img bs=512 count=$(($(wc -c </test/tampered.img) / 512)) 2>/dev/null
    dd if=/test/tampered.img of="/dev/$GPT_PART" bs=512 conv=fsync 2>/dev/null || bad "write the tampered image"
    refuses_tampered
    dd if=/tmp/gpt.img of="/dev/$GPT_PART" bs=512 conv=fsync 2>/dev/null || bad "restore the repaired image"
  fi
else
  bad "no virtio disk $GPT_DISK with partition 2"
fi

section "SD card (sdhci-pci, sd-card), and two partitions named bdinfo"
modprobe sdhci-pci || bad "modprobe sdhci-pci"
# (The Arm guest's kernel has the MMC block driver built in: its
# parameters are in /sys/module/mmcblk.)
[ -d /sys/module/mmcblk ] || modprobe mmc_block || bad "modprobe mmc_block"
if wait_until 200 test -b /dev/mmcblk0p2; then
  WHERE="$GPT_PART and mmcblk0p2 named bdinfo"
  log_mark
  run_guest version
  expect "$WHERE: bdinfo_version" -1 "$OUT"
  expect "$WHERE: the lookup refuses to guess" \
    "bdinfo:bdinfo_lookup(N)2 block partitions named bdinfo, none taken
bdinfo:__bdinfo_read(N)read from bdinfo failed
bdinfo:bdinfo_read(N)error" "$(log_since)"
  doctor_has "$WHERE" '[FAIL] lookup: 2 block partitions named "bdinfo"' 3
  # The virtio disk goes: its driver lets go of it.
  vdev=$(basename "$(readlink "/sys/block/$GPT_DISK/device")")
  echo "$vdev" >/sys/bus/virtio/drivers/virtio_blk/unbind || bad "unbind $vdev"
  wait_until 40 test ! -e "/sys/class/block/$GPT_PART" || bad "$GPT_PART stays"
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
