# The media benchmark (sourced by guest.sh when run.sh boots the guest with
# --bench): bdinfo-media-bench on each medium in turn, the partition named
# bdinfo the only one the lookup can find: an MTD partition (block2mtd
# over the flash drive, read from its start as the UBI volume and the
# block partitions are), a UBI volume on nandsim, the GPT partition of the
# virtio disk and that of the SD card. Each prints its ratios, which the
# host shows; a medium that cannot be set up or loaded fails the run.

# bench WHAT DEVICE [ROUNDS]: the benchmark on DEVICE, its lines prefixed
# for the host.
bench() {
  section "benchmark: $1"
  if bdinfo-media-bench "$2" ${3:+"$3"} >/tmp/bench.out 2>&1; then
    ok "$1: benchmarked"
    sed 's/^/bdinfo-bench: /' /tmp/bench.out
  else
    bad "$1: bdinfo-media-bench $2 failed"
    cat /tmp/bench.out
  fi
}

rm -f /bdinfo /etc/rom_release
set_uuid "$UUID"
modprobe virtio_pci || bad "modprobe virtio_pci"
modprobe virtio_blk || bad "modprobe virtio_blk"
wait_until 100 test -b /dev/vdb || bad "no virtio disk vdb"
# The GPT disk waits unbound until its turn.
GPT_VIRTIO=$(basename "$(readlink /sys/block/vdb/device)")
echo "$GPT_VIRTIO" >/sys/bus/virtio/drivers/virtio_blk/unbind || bad "unbind $GPT_VIRTIO"

# MTD: the version-2 image's region of the flash drive.
modprobe block2mtd "block2mtd=/dev/vda,$ERASE_SIZE" || bad "modprobe block2mtd"
wait_until 40 grep -q '^mtd0:' /proc/mtd
mtdpart add /dev/mtd0 bdinfo "$OFF_V2" "$PART_SIZE" || bad "mtdpart add bdinfo"
bdinfo_device
bench "MTD partition (block2mtd)" "$DEV"
mtdpart del /dev/mtd0 "$INDEX" || bad "mtdpart del $INDEX"

# A dynamic UBI volume on a 64 MiB nandsim chip (2 KiB pages).
if modprobe nandsim first_id_byte=0x20 second_id_byte=0xa2 third_id_byte=0x00 \
  fourth_id_byte=0x15 parts=64 && modprobe ubi; then
  INDEX=$(sed -n 's/^mtd\([0-9][0-9]*\): .*"NAND simulator partition 0"$/\1/p' /proc/mtd)
  if ubiattach -m "$INDEX" -d 0 >/tmp/ubi.out 2>&1 && wait_until 40 test -c /dev/ubi0 &&
    ubimkvol /dev/ubi0 -n 0 -N bdinfo -s 256KiB >/dev/null && wait_until 40 test -c /dev/ubi0_0 &&
    ubiupdatevol /dev/ubi0_0 /test/v2.img; then
    bench "UBI volume (nandsim)" /dev/ubi0_0
  else
    bad "UBI volume bdinfo on nandsim"
    cat /tmp/ubi.out
  fi
  ubidetach -m "$INDEX" >/dev/null 2>&1
  rmmod nandsim || bad "rmmod nandsim"
else
  bad "modprobe nandsim, ubi"
fi

# The virtio disk's GPT partition, then the SD card's with the virtio disk
# gone again (two partitions of the name are refused).
echo "$GPT_VIRTIO" >/sys/bus/virtio/drivers/virtio_blk/bind || bad "bind $GPT_VIRTIO"
if wait_until 100 test -b /dev/vdb2; then
  bench "block partition (virtio-blk GPT)" /dev/vdb2
else
  bad "no virtio partition vdb2"
fi
echo "$GPT_VIRTIO" >/sys/bus/virtio/drivers/virtio_blk/unbind || bad "unbind $GPT_VIRTIO"
modprobe sdhci-pci || bad "modprobe sdhci-pci"
modprobe mmc_block || bad "modprobe mmc_block"
if wait_until 200 test -b /dev/mmcblk0p2; then
  # The emulated SD host moves every byte by programmed I/O, and every
  # last close of a block device drops its cached pages: fewer rounds.
  bench "block partition (SD card, sdhci-pci)" /dev/mmcblk0p2 60
else
  bad "no SD card partition mmcblk0p2"
fi
