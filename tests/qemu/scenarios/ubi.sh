# The UBI scenario (sourced by media.sh on x86-64, by guest.sh on the Arm
# guest): a UBI volume "bdinfo" on nandsim, found through /sys/class/ubi.
set_uuid "$UUID"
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
  if [ "${EVERY_MEDIUM:-}" = 1 ]; then
    ubiupdatevol /dev/ubi0_1 /test/tampered.img || bad "ubiupdatevol the tampered image"
    refuses_tampered
    ubiupdatevol /dev/ubi0_1 /test/sign.img || bad "ubiupdatevol the foreign board"
    run_guest signature /test/sig.b64
    expect "$WHERE: bdinfo_signature stores, chip still foreign" -1 "$OUT"
    expect "$WHERE: the slot holds the signature" "$(od -An -v -tx1 /test/sig.bin | tr -d ' \n')" \
      "$(hex_at /dev/ubi0_1 "$SIG_OFFSET" 128)"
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

