# Scenarios on block2mtd (sourced by guest.sh): the flash is a raw drive
# (/dev/vda) backed by a file on the host, made an MTD device by block2mtd.
# Partitions are added on top of it with mtdpart: "factory" (mtd1) and a
# decoy "bdinfo2" (mtd2) holding a valid image of other records, then, one
# scenario at a time, "bdinfo" (mtd3) over the region of the drive that
# holds the scenario's image. The library thus finds its partition through
# the kernel's "/proc/mtd" at an index other than 0, behind a partition
# whose name begins with its own. block2mtd devices behave like RAM
# (MTD_RAM): a write overwrites in place without an erase; they show the
# lookup, the reads and the write-back through the kernel's MTD character
# devices.

# ---- Partition "bdinfo" --------------------------------------------------
# add_bdinfo OFFSET: the partition over the drive region at OFFSET; sets
# DEV to its character device.
add_bdinfo() {
  mtdpart add /dev/mtd0 bdinfo "$1" "$PART_SIZE" || bad "mtdpart add bdinfo at $1"
  bdinfo_device
}
del_bdinfo() {
  mtdpart del /dev/mtd0 "$INDEX" || bad "mtdpart del $INDEX"
}


modprobe virtio_pci || bad "modprobe virtio_pci"
modprobe virtio_blk || bad "modprobe virtio_blk"
wait_until 100 test -b /dev/vda
# The GPT disk of the media scenarios (vdb, media.sh) waits unbound until
# they run: its partition "bdinfo" would be found where these expect none.
GPT_VIRTIO=''
if [ "${HAVE_MEDIA:-}" = 1 ] && wait_until 100 test -b /dev/vdb; then
  GPT_VIRTIO=$(basename "$(readlink /sys/block/vdb/device)")
  echo "$GPT_VIRTIO" >/sys/bus/virtio/drivers/virtio_blk/unbind || bad "unbind $GPT_VIRTIO"
fi
modprobe block2mtd "block2mtd=/dev/vda,$ERASE_SIZE" || bad "modprobe block2mtd"
wait_until 40 grep -q '^mtd0:' /proc/mtd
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

