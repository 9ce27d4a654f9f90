# Scenarios on NOR (sourced by guest.sh): qemu's CFI flash (the pc
# machine's pflash, or the malta board's flash, 32 bits wide) driven by the kernel's CFI driver through the map
# module of nor/; the image is programmed after an erase, and the library
# writes a field only where it needs no erase. (qemu's flash stores what is
# programmed rather than clearing bits only, so a write the library let
# through that real NOR would mangle would not show here; the library's
# refusals do.)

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
modprobe cfi_probe || bad "modprobe cfi_probe"
modprobe cfi_cmdset_0001 || bad "modprobe cfi_cmdset_0001"
modprobe nor_map phys="$NOR_PHYS" size="$NOR_SIZE" bankwidth="${NOR_BANKWIDTH:-1}" ||
  bad "modprobe nor_map"
bdinfo_device
expect "NOR partition: type" nor "$(cat /sys/class/mtd/mtd"$INDEX"/type)"
expect "NOR partition: writeable, bit-writeable, erase needed" 0xc00 \
  "$(cat /sys/class/mtd/mtd"$INDEX"/flags)"
echo "(NOR: $(cat /sys/class/mtd/mtd"$INDEX"/size) bytes, erase blocks of $(cat /sys/class/mtd/mtd"$INDEX"/erasesize), bus ${NOR_BANKWIDTH:-1} byte(s) wide)"
# What the emulated chip does with a program over programmed bits (real
# NOR would read 00), in the spare bytes behind the image; for the record.
flash_erase -q "$DEV" 0 0 || bad "flash_erase $DEV"
printf '\017' | dd of="$DEV" bs=1 seek=60000 2>/dev/null
printf '\360' | dd of="$DEV" bs=1 seek=60000 2>/dev/null
echo "(NOR: f0 programmed over 0f reads $(hex_at "$DEV" 60000 1))"

if [ "${EVERY_MEDIUM:-}" = 1 ]; then
  WHERE=NOR
  expect "NOR partition: the whole bank" "$NOR_SIZE" "$(cat /sys/class/mtd/mtd"$INDEX"/size)"
  nor_put /test/v2.img
  query_checks 2
  nor_put /test/tampered.img
  refuses_tampered
  WHERE=''
fi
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
