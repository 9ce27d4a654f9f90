# One boot of the power-cut run (sourced by guest.sh when the kernel's
# command line holds bdinfo_cut=MEDIUM:OP:PHASE; run.sh --powercut boots
# the guest once per phase and keeps the backing files between boots).
#
#   MEDIUM  nor    the CFI NOR bank's partition "bdinfo"
#           ubi    a UBI volume "bdinfo" on that bank (the MTD table's line
#                  for the bank renamed, so that the volume is taken)
#           block  the virtio disk's GPT partition "bdinfo" (vdb2)
#   OP      check  bdinfo check: the mac repair (the field is erased)
#           sign   bdinfo sign: the signature store (the slot is erased)
#   PHASE   prepare  the board onto the medium (the block disk comes ready)
#           cut      "bdinfo-cut: go", the operation, "bdinfo-cut: done":
#                    the host kills qemu (SIGKILL) at a random moment after go
#           verify   after a cut: the field as found (old, new or torn),
#                    whether the board authenticates, and whether the same
#                    operation once more leaves the field new
CUT=''
for word in $(cat /proc/cmdline); do
  case $word in bdinfo_cut=*) CUT=${word#bdinfo_cut=} ;; esac
done
MEDIUM=${CUT%%:*}
rest=${CUT#*:}
OP=${rest%%:*}
PHASE=${rest#*:}
set_uuid "$UUID"
touch /etc/rom_release
if [ "$OP" = check ]; then
  FIELD_AT=$MAC_OFFSET FIELD_SIZE=6 NEW=$CUT_MAC
else
  FIELD_AT=$SIG_OFFSET FIELD_SIZE=128 NEW=$(od -An -v -tx1 /test/sig.bin | tr -d ' \n')
fi
OLD=$(printf 'ff%.0s' $(seq "$FIELD_SIZE"))

cut_setup() {
  if [ "$MEDIUM" = block ]; then
    modprobe virtio_pci && modprobe virtio_blk && wait_until 100 test -b /dev/vdb2 || return 1
    DEV=/dev/vdb2
    return 0
  fi
  modprobe cfi_probe && modprobe cfi_cmdset_0001 &&
    modprobe nor_map phys="$NOR_PHYS" size="$NOR_SIZE" bankwidth="${NOR_BANKWIDTH:-1}" ||
    return 1
  bdinfo_device || return 1
  [ "$MEDIUM" = ubi ] || return 0
  MTD_INDEX=$INDEX
  if [ "$PHASE" = prepare ]; then flash_erase -q "$DEV" 0 0 || return 1; fi
  modprobe ubi || return 1
  ubiattach -m "$MTD_INDEX" -d 0 >/tmp/ubi.out 2>&1 || {
    cat /tmp/ubi.out
    return 1
  }
  sed 's/"bdinfo"$/"nor-bank"/' /proc/mtd >/tmp/mtd.hidden
  mount --bind /tmp/mtd.hidden /proc/mtd || return 1
  if [ "$PHASE" = prepare ]; then
    ubimkvol /dev/ubi0 -n 0 -N bdinfo -s 128KiB >/dev/null || return 1
  fi
  wait_until 40 test -c /dev/ubi0_0 || return 1
  DEV=/dev/ubi0_0
}
cut_op() {
  if [ "$OP" = check ]; then bdinfo check; else bdinfo sign "$(cat /test/sig.b64)"; fi
}

section "power cut: $MEDIUM, $OP, $PHASE"
if ! cut_setup; then
  echo "bdinfo-cut: result medium=$MEDIUM op=$OP lost=setup"
  bad "the $MEDIUM medium does not come up"
  return 1 2>/dev/null || exit 1
fi
case $PHASE in
  prepare)
    case $MEDIUM in
      nor)
        flash_erase -q "$DEV" 0 0 || bad "flash_erase $DEV"
        dd if=/test/cut_board.img of="$DEV" bs=4096 2>/dev/null || bad "program the board"
        ;;
      ubi) ubiupdatevol "$DEV" /test/cut_board.img || bad "ubiupdatevol $DEV" ;;
    esac
    run_guest version
    expect "$MEDIUM: the board loads" 2 "$OUT"
    ;;
  cut)
    sync
    echo "bdinfo-cut: go"
    cut_op >/dev/null 2>&1
    echo "bdinfo-cut: done"
    # The host cuts the power now if it has not yet.
    sleep 30
    ;;
  verify)
    found=$(hex_at "$DEV" "$FIELD_AT" "$FIELD_SIZE")
    if [ "$found" = "$OLD" ]; then field=old; elif [ "$found" = "$NEW" ]; then field=new; else
      field=torn
    fi
    run_guest version
    if [ "$OUT" = 2 ]; then auth=yes; else auth=no; fi
    cut_op >/dev/null 2>&1
    after=$(hex_at "$DEV" "$FIELD_AT" "$FIELD_SIZE")
    if [ "$after" = "$NEW" ]; then mended=yes; else mended=no; fi
    run_guest version
    [ "$OUT" = 2 ] || auth=no
    echo "bdinfo-cut: result medium=$MEDIUM op=$OP field=$field auth=$auth mended=$mended"
    expect "$MEDIUM $OP: the board authenticates after the cut" yes "$auth"
    expect "$MEDIUM $OP: the operation once more leaves the field new" yes "$mended"
    ;;
esac
sync
