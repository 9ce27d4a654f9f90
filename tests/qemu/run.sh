#!/usr/bin/env bash
# Integration test of the shipped library on a real MTD partition, inside
# Debian's stock kernel emulated by qemu (software emulation, no KVM).
#
#   run.sh --lib LIBBDINFO --guest BDINFO_GUEST --maker BDINFO_IMAGE
#          --keys PROVISION_DIR --cache DIR --work DIR [--cli BDINFO]
#          [--boot-script S05bdinfo-check] [--arch x86_64|armhf|mipsel]
#          [--powercut N | --bench BDINFO_MEDIA_BENCH]
#
# Installs the Debian packages it needs when they are missing, fetches the
# kernel package into the cache (apt-get download, unpacked, not
# installed), makes the board images with the image maker and the build's
# development keys, lays them into a flash file, builds an initramfs from
# the build tree and boots it with the flash file as a raw drive. The guest
# boots through busybox init, which starts syslogd and the boot check's init
# script (given with --boot-script; its board fails the check), then the
# guest (guest.sh) runs the checks, on block2mtd partitions of that drive and on a
# NAND partition of nandsim, and reports through the isa-debug-exit port;
# afterwards the flash file must differ from what was laid down exactly in
# the bytes the library had to write.
#
# With --arch armhf (library, command and guest program of an armhf build;
# tests/qemu/cross.sh provides them) the guest is a qemu-system-arm "virt"
# machine with Debian's armmp kernel (linux-image-armmp:armhf), and its
# busybox, mtd-utils and shared libraries are Debian's armhf packages,
# downloaded into the cache and unpacked into the initramfs, not
# installed. That kernel has nandsim but neither block2mtd nor a CFI
# driver: the guest runs the NAND scenarios, the UBI volume on nandsim, the
# GPT partitions of a virtio disk (virtio-mmio) and of an SD card (sdhci-pci
# on the machine's PCIe) and the boot check, and says that the others are
# left out. It has no isa-debug-exit port either: the
# guest prints its verdict on the serial console and powers off.
#
# With --bench (x86-64) the guest runs the media benchmark alone
# (scenarios/bench.sh): bdinfo-media-bench of the same build on an MTD
# partition, a UBI volume on nandsim, the virtio disk's GPT partition and
# the SD card's, each load against a floor reading the same device; the
# host prints the guest's ratios. Not a test: a documented command (README).
#
# With --arch mipsel (a mipsel build; tests/qemu/cross.sh) the guest is a
# qemu-system-mipsel "malta" board with Debian's 4kc-malta kernel
# (linux-image-4kc-malta:mipsel), its programs again from Debian's mipsel
# packages. That kernel has every driver the x86-64 guest uses: block2mtd
# and the virtio disks, nandsim and UBI, the SD host, and the CFI driver,
# which runs the board's own flash (4 MiB, 32 bits wide, at 0x1e000000;
# qemu's -pflash) through the map module, built against the kernel's
# headers package (downloaded and unpacked, with the matching kbuild
# tools) with the mipsel cross compiler. Malta has no isa-debug-exit
# port: the verdict comes from the serial console, as on armhf.
#
# Exit: 0 passed, 1 failed (with the reason on stderr), 77 skipped (a build
# provisioned without private keys cannot make test images).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BOOT_TIMEOUT=180
APT_TIMEOUT=240
START=$SECONDS

say() { echo "qemu-test: $*"; }
die() {
  echo "qemu-test: FAILED: $*" >&2
  exit 1
}
usage() { die "usage: run.sh --lib FILE --guest FILE --maker FILE --layout FILE --keys DIR --cache DIR --work DIR [--cli FILE] [--boot-script FILE] [--arch x86_64|armhf|mipsel] [--powercut N | --bench FILE]"; }

LIB='' GUEST='' MAKER='' LAYOUT='' KEYS='' CACHE='' WORK='' CLI='' BOOT_SCRIPT='' ARCH=x86_64 POWERCUT='' BENCH=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --lib) LIB=$2 ;;
    --guest) GUEST=$2 ;;
    --maker) MAKER=$2 ;;
    --layout) LAYOUT=$2 ;;
    --keys) KEYS=$2 ;;
    --cache) CACHE=$2 ;;
    --work) WORK=$2 ;;
    --cli) CLI=$2 ;;
    --boot-script) BOOT_SCRIPT=$2 ;;
    --arch) ARCH=$2 ;;
    --powercut) POWERCUT=$2 ;;
    --bench) BENCH=$2 ;;
    *) usage ;;
  esac
  shift 2
done
if [ -z "$LIB" ] || [ -z "$GUEST" ] || [ -z "$MAKER" ] || [ -z "$LAYOUT" ] || [ -z "$KEYS" ] || [ -z "$CACHE" ] ||
  [ -z "$WORK" ]; then
  usage
fi
case $ARCH in x86_64 | armhf | mipsel) ;; *) usage ;; esac
# The malta guest runs every scenario of the x86-64 one, more slowly.
[ "$ARCH" != mipsel ] || BOOT_TIMEOUT=600
# FOREIGN: the guest's own programs (busybox, mtd-utils, the shared
# libraries) come from Debian's packages of its architecture.
FOREIGN=''
[ "$ARCH" = x86_64 ] || FOREIGN=$ARCH
if [ -n "$POWERCUT" ]; then
  case $POWERCUT in '' | *[!0-9]*) usage ;; esac
  [ "$ARCH" = x86_64 ] && [ -n "$CLI" ] || die "--powercut needs --arch x86_64 and --cli"
fi
if [ -n "$BENCH" ]; then
  [ "$ARCH" = x86_64 ] && [ -z "$POWERCUT" ] || die "--bench needs --arch x86_64 and no --powercut"
  # The benchmark's loads take minutes under software emulation.
  BOOT_TIMEOUT=2400
fi
[ -z "$BOOT_SCRIPT" ] || [ -n "$CLI" ] || die "--boot-script needs --cli (the script runs the command)"
for f in "$LIB" "$GUEST" "$MAKER" "$LAYOUT" ${CLI:+"$CLI"} ${BOOT_SCRIPT:+"$BOOT_SCRIPT"} ${BENCH:+"$BENCH"}; do
  [ -f "$f" ] || die "$f is missing (build the project first)"
done
if [ ! -f "$KEYS/new_rsa_priv.pem" ] || [ ! -f "$KEYS/rsa_priv.pem" ]; then
  say "SKIPPED: $KEYS has no private keys to make test images (production provisioning)"
  exit 77
fi
mkdir -p "$CACHE" "$WORK"
CACHE=$(cd "$CACHE" && pwd)
WORK=$(cd "$WORK" && pwd)

# ---- Host tools ----------------------------------------------------------
# The Debian packages the host needs, installed when missing.
# On armhf and mipsel the guest's own programs come from that architecture's
# packages (below); the host's busybox still makes the initramfs and the
# module index.
if [ "$ARCH" = armhf ]; then
  HOST_PACKAGES=(qemu-system-arm busybox-static binutils gdisk)
  HOST_TOOLS=(qemu-system-arm busybox readelf sgdisk timeout cmp od)
elif [ "$ARCH" = mipsel ]; then
  HOST_PACKAGES=(qemu-system-mips busybox-static binutils gdisk make)
  HOST_TOOLS=(qemu-system-mipsel busybox readelf sgdisk make timeout cmp od)
else
  HOST_PACKAGES=(qemu-system-x86 busybox-static mtd-utils xz-utils gdisk)
  HOST_TOOLS=(qemu-system-x86_64 busybox mtdpart nandwrite nanddump flash_erase ubiattach xz sgdisk
    timeout cmp od)
fi
ensure_packages() {
  local missing=() pkg
  for pkg in "${HOST_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return
  [ "$(id -u)" = 0 ] || die "the Debian packages ${missing[*]} are missing; install them (as root)"
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! timeout "$APT_TIMEOUT" apt-get install -y --no-install-recommends "${missing[@]}" \
    >"$WORK/apt.log" 2>&1; then
    timeout "$APT_TIMEOUT" apt-get update >>"$WORK/apt.log" 2>&1 || true
    timeout "$APT_TIMEOUT" apt-get install -y --no-install-recommends "${missing[@]}" \
      >>"$WORK/apt.log" 2>&1 ||
      die "apt-get install ${missing[*]} failed: $(tail -5 "$WORK/apt.log")"
  fi
}
ensure_packages
for tool in "${HOST_TOOLS[@]}"; do
  command -v "$tool" >/dev/null || die "$tool not found after installing its package"
done
BUSYBOX=$(command -v busybox)
if ldd "$BUSYBOX" >/dev/null 2>&1; then
  die "$BUSYBOX is linked dynamically (the guest needs the one of busybox-static)"
fi

# ---- Kernel ------------------------------------------------------------------
# The current stock kernel: the package that linux-image-amd64 (on armhf:
# linux-image-armmp:armhf) depends on.
if [ "$ARCH" = armhf ]; then
  KERNEL_META=linux-image-armmp:armhf PKG_ARCH=armhf
elif [ "$ARCH" = mipsel ]; then
  KERNEL_META=linux-image-4kc-malta:mipsel PKG_ARCH=mipsel
else
  KERNEL_META=linux-image-amd64 PKG_ARCH=$(dpkg --print-architecture)
fi
# The package lists know a foreign architecture's packages once dpkg has it.
if [ -n "$FOREIGN" ] && ! dpkg --print-foreign-architectures | grep -qx "$FOREIGN"; then
  [ "$(id -u)" = 0 ] ||
    die "dpkg has no $FOREIGN architecture; add it (as root): dpkg --add-architecture $FOREIGN && apt-get update"
  say "adding the $FOREIGN architecture to dpkg"
  dpkg --add-architecture "$FOREIGN"
  timeout "$APT_TIMEOUT" apt-get update >"$WORK/apt-update.log" 2>&1 ||
    die "apt-get update failed: $(tail -3 "$WORK/apt-update.log")"
fi
kernel_package() {
  apt-cache depends "$KERNEL_META" 2>/dev/null |
    sed -n "s/^ *Depends: \\(linux-image-[^ :]*\\)\\(:$PKG_ARCH\\)\\{0,1\\}\$/\\1/p" | head -1
}
fetch_kernel() {
  local pkg deb
  pkg=$(kernel_package)
  if [ -z "$pkg" ] && [ "$(id -u)" = 0 ]; then
    timeout "$APT_TIMEOUT" apt-get update >"$WORK/apt-update.log" 2>&1 || true
    pkg=$(kernel_package)
  fi
  if [ -z "$pkg" ]; then
    # No package lists: a kernel fetched on an earlier run still serves.
    deb=$(find "$CACHE" -maxdepth 1 -name 'linux-image-*.deb' | head -1)
    [ -n "$deb" ] || die "cannot resolve the kernel package (apt-cache depends $KERNEL_META names none)"
  else
    deb=$(find "$CACHE" -maxdepth 1 -name "${pkg}_*.deb" | head -1)
    if [ -z "$deb" ]; then
      say "fetching the kernel package $pkg"
      rm -f "$CACHE"/linux-image-*.deb
      (cd "$CACHE" && timeout "$APT_TIMEOUT" apt-get download "$pkg:$PKG_ARCH" >"$WORK/apt-download.log" 2>&1) ||
        die "cannot fetch the kernel package $pkg: $(tail -3 "$WORK/apt-download.log")"
      deb=$(find "$CACHE" -maxdepth 1 -name "${pkg}_*.deb" | head -1)
      [ -n "$deb" ] || die "apt-get download $pkg left no package in $CACHE"
    fi
  fi
  KROOT=$CACHE/$(basename "$deb" .deb)
  # "ready-4": unpacked with the NAND simulator's modules (bch.ko included),
  # the virtio disk's and the SD host's (on armhf too).
  if [ ! -f "$KROOT/ready-4" ]; then
    say "unpacking $(basename "$deb")"
    rm -rf "$KROOT"
    mkdir -p "$KROOT"
    # Only the kernel image and the modules the guest loads.
    local members=('*boot/vmlinuz-*' '*/kernel/drivers/mtd/*' '*/kernel/drivers/virtio/*'
      '*/kernel/drivers/block/virtio_blk.ko*' '*/kernel/drivers/mmc/*')
    # (armmp has the NAND ECC built in, the malta kernel the BCH code.)
    [ "$ARCH" != x86_64 ] || members+=('*/kernel/lib/bch.ko*')
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$KROOT" --wildcards "${members[@]}" ||
      die "cannot unpack $deb"
    local vmlinuz offset
    vmlinuz=$(find "$KROOT" -name 'vmlinuz-*' | head -1)
    [ -n "$vmlinuz" ] || die "$deb holds no vmlinuz"
    # qemu-system-arm boots the zImage as it is, qemu-system-mipsel the
    # malta kernel's ELF file. qemu-system-x86_64 boots the ELF inside the
    # compressed kernel (through its PVH entry) faster than the bzImage:
    # cut it out of the xz stream.
    offset=''
    if [ "$ARCH" = x86_64 ]; then
      offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1 || true)
    fi
    if [ -n "$offset" ] && tail -c +$((offset + 1)) "$vmlinuz" >"$KROOT/vmlinux.xz" &&
      xz -dc --single-stream "$KROOT/vmlinux.xz" >"$KROOT/vmlinux" 2>/dev/null &&
      [ "$(head -c 4 "$KROOT/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
      rm -f "$KROOT/vmlinux.xz"
    else
      [ "$ARCH" != x86_64 ] || say "no xz stream in $(basename "$vmlinuz"): booting it as it is"
      cp "$vmlinuz" "$KROOT/vmlinux"
    fi
    touch "$KROOT/ready-4"
  fi
  KERNEL=$KROOT/vmlinux
  # (armmp has the MTD and NAND cores built in; nandsim is a module in both.)
  local nandsim_ko
  nandsim_ko=$(find "$KROOT" -name nandsim.ko -path '*/kernel/drivers/mtd/nand/raw/*' | head -1)
  [ -n "$nandsim_ko" ] || die "the kernel package holds no nandsim.ko"
  MODDIR=${nandsim_ko%/kernel/drivers/mtd/nand/raw/nandsim.ko}
  KVER=$(basename "$MODDIR")
}
fetch_kernel
say "kernel $KVER"

# ---- The guest's programs of a foreign architecture -------------------------------
# busybox-static, mtd-utils and the shared libraries of the armhf or
# mipsel programs, from Debian's packages of that architecture (apt-get
# download, unpacked into the cache, not installed): the packages that
# mtd-utils and libssl3 depend on, and busybox-static.
GUEST_PACKAGES='busybox-static mtd-utils libssl3'
GROOT=''
fetch_guest_packages() {
  local debs=$CACHE/$FOREIGN-debs names candidates name version file files=() missing=()
  mkdir -p "$debs"
  # shellcheck disable=SC2046,SC2086
  names=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances $(printf "%s:$FOREIGN " $GUEST_PACKAGES) 2>/dev/null |
    sed -n "s/^\\([a-z0-9][^ <>]*\\):$FOREIGN\$/\\1/p" | sort -u)
  [ -n "$names" ] || die "apt-cache names no $FOREIGN packages for $GUEST_PACKAGES"
  # The candidate versions, "NAME VERSION" a line, from one apt-cache run
  # (each run reads the package lists of every architecture: seconds).
  # shellcheck disable=SC2046,SC2086
  candidates=$(apt-cache policy $(printf "%s:$FOREIGN " $names) 2>/dev/null |
    awk '/^[^ ]/ { name = $0; sub(/:$/, "", name); sub(/:[a-z0-9]*$/, "", name) }
      /^  Candidate:/ { print name, $2 }')
  for name in $names; do
    version=$(printf '%s\n' "$candidates" | awk -v n="$name" '$1 == n { print $2; exit }')
    if [ -z "$version" ] || [ "$version" = '(none)' ]; then
      die "no $FOREIGN version of $name in the package lists"
    fi
    # apt-get download names the file with the epoch's ':' as %3a.
    file=${name}_${version//:/%3a}
    if [ -f "$debs/${file}_$FOREIGN.deb" ]; then
      files+=("$debs/${file}_$FOREIGN.deb")
    elif [ -f "$debs/${file}_all.deb" ]; then
      files+=("$debs/${file}_all.deb")
    else
      missing+=("$name:$FOREIGN=$version")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "fetching the guest's $FOREIGN packages ${missing[*]}"
    (cd "$debs" && timeout "$APT_TIMEOUT" apt-get download "${missing[@]}" >"$WORK/apt-download-$FOREIGN.log" 2>&1) ||
      die "cannot fetch ${missing[*]}: $(tail -3 "$WORK/apt-download-$FOREIGN.log")"
    for name in "${missing[@]}"; do
      version=${name#*=}
      file=${name%%:*}_${version//:/%3a}
      if [ -f "$debs/${file}_$FOREIGN.deb" ]; then files+=("$debs/${file}_$FOREIGN.deb"); else
        files+=("$debs/${file}_all.deb")
      fi
    done
  fi
  GROOT=$WORK/$FOREIGN-root
  rm -rf "$GROOT"
  mkdir -p "$GROOT"
  for file in "${files[@]}"; do
    dpkg-deb -x "$file" "$GROOT" || die "cannot unpack $file"
  done
  say "the guest's $FOREIGN packages: $(printf '%s ' $names)"
}
[ -z "$FOREIGN" ] || fetch_guest_packages

# ---- NOR ---------------------------------------------------------------------
# The pc machine's CFI flash (qemu's pflash, Intel command set) as a real NOR
# partition: a second flash bank below the firmware's, which the kernel's own
# CFI driver probes through a small map module (nor/nor_map.c) built against
# the kernel's headers (their package is installed when missing and this
# runs as root). Without them the NOR scenario is left out, with the reason.
# On malta the bank is the board's own flash (qemu's -pflash: 4 MiB of 64 KiB
# sectors, a 32-bit bus, at 0x1e000000; qemu puts its boot code for -kernel
# in the first sector's memory, which the guest erases like the rest).
NOR_SIZE=65536 NOR_BANKWIDTH=1
[ "$ARCH" != mipsel ] || NOR_SIZE=4194304 NOR_BANKWIDTH=4
# The power-cut run keeps a UBI device on the bank: 256 erase blocks.
[ -z "$POWERCUT" ] || NOR_SIZE=1048576
FIRMWARE=/usr/share/seabios/bios-256k.bin
NOR_KO='' NOR_SKIP='' RO_KO=''
# fetch_headers_mipsel: unpacks the headers package of the malta kernel, the
# common headers and the kbuild tools of the same version (the host's: they
# run on the build machine) into the cache, as their packages would lay them
# in /usr, and points the headers' Makefile at the common headers there; sets
# HEADERS to the tree or NOR_SKIP to why there is none.
HEADERS=''
fetch_headers_mipsel() {
  local root=$CACHE/headers-$KVER pkg=linux-headers-$KVER version deps common kbuild deb
  HEADERS=$root/usr/src/linux-headers-$KVER
  [ -f "$root/ready" ] && return
  rm -rf "$root"
  mkdir -p "$root/debs"
  version=$(apt-cache policy "$pkg:mipsel" | sed -n 's/^ *Candidate: //p')
  if [ -z "$version" ] || [ "$version" = '(none)' ]; then
    NOR_SKIP="no $pkg:mipsel in the package lists" HEADERS=''
    return
  fi
  if ! (cd "$root/debs" && timeout "$APT_TIMEOUT" apt-get download "$pkg:mipsel=$version") \
    >"$WORK/apt-headers.log" 2>&1; then
    NOR_SKIP="cannot fetch $pkg:mipsel (see $WORK/apt-headers.log)" HEADERS=''
    return
  fi
  deb=$(find "$root/debs" -name "${pkg}_*.deb" | head -1)
  # "linux-headers-N-common (= V), linux-kbuild-6.1 (>= V), gcc-12"
  deps=$(dpkg-deb -f "$deb" Depends)
  common=$(printf '%s\n' "$deps" | tr ',' '\n' | sed -n 's/^ *\(linux-headers-[^ ]*-common\) .*/\1/p')
  kbuild=$(printf '%s\n' "$deps" | tr ',' '\n' | sed -n 's/^ *\(linux-kbuild-[^ ]*\) .*/\1/p')
  if [ -z "$common" ] || [ -z "$kbuild" ]; then
    NOR_SKIP="$pkg names no common headers or kbuild package ($deps)" HEADERS=''
    return
  fi
  # The kbuild tools of the headers' own version; the newest when the
  # archive no longer has it.
  if ! (cd "$root/debs" && timeout "$APT_TIMEOUT" apt-get download "$common=$version" "$kbuild=$version") \
    >>"$WORK/apt-headers.log" 2>&1 &&
    ! (cd "$root/debs" && timeout "$APT_TIMEOUT" apt-get download "$common" "$kbuild") \
      >>"$WORK/apt-headers.log" 2>&1; then
    NOR_SKIP="cannot fetch $common and $kbuild (see $WORK/apt-headers.log)" HEADERS=''
    return
  fi
  for deb in "$root"/debs/*.deb; do
    dpkg-deb -x "$deb" "$root" || die "cannot unpack $deb"
  done
  # The Makefile includes the common headers' by their installed path.
  sed -i "s|^include /usr/src/|include $root/usr/src/|" "$HEADERS/Makefile"
  [ -f "$HEADERS/Makefile" ] && [ -e "$HEADERS/scripts/Makefile.build" ] ||
    die "the unpacked headers of $KVER are incomplete"
  rm -rf "$root/debs"
  touch "$root/ready"
}
build_nor_module() {
  local headers=/usr/src/linux-headers-$KVER make_args=()
  if [ "$ARCH" = mipsel ]; then
    if ! command -v mipsel-linux-gnu-gcc >/dev/null; then
      NOR_SKIP="no mipsel cross compiler (gcc-mipsel-linux-gnu) for the map module"
      return
    fi
    fetch_headers_mipsel
    [ -n "$HEADERS" ] || return
    headers=$HEADERS make_args=(ARCH=mips CROSS_COMPILE=mipsel-linux-gnu-)
  elif [ ! -d "$headers" ] && [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive timeout "$APT_TIMEOUT" apt-get install -y \
      --no-install-recommends "linux-headers-$KVER" >"$WORK/apt-headers.log" 2>&1 || true
  fi
  if [ ! -d "$headers" ]; then
    NOR_SKIP="linux-headers-$KVER is not installed"
  elif [ "$ARCH" = x86_64 ] && [ ! -f "$FIRMWARE" ]; then
    NOR_SKIP="$FIRMWARE is missing"
  else
    rm -rf "$WORK/nor"
    mkdir -p "$WORK/nor"
    cp "$HERE/nor/nor_map.c" "$HERE/nor/mtd_ro.c" "$HERE/nor/Kbuild" "$WORK/nor/"
    if make -C "$headers" M="$WORK/nor" "${make_args[@]}" modules >"$WORK/nor/build.log" 2>&1; then
      NOR_KO=$WORK/nor/nor_map.ko
      RO_KO=$WORK/nor/mtd_ro.ko
    else
      NOR_SKIP="the map module does not build (see $WORK/nor/build.log)"
    fi
  fi
}
if [ "$ARCH" = armhf ]; then
  NOR_SKIP="the armmp kernel has no CFI driver"
else
  build_nor_module
fi
if [ -n "$NOR_KO" ] && [ "$ARCH" = mipsel ]; then
  NOR_PHYS=0x1e000000
  say "NOR: the kernel's CFI driver on the malta board's flash at $NOR_PHYS"
elif [ -n "$NOR_KO" ]; then
  # The firmware's bank ends at 4 GiB; the NOR bank lies right below it.
  NOR_PHYS=$(printf '0x%x' $(((1 << 32) - $(stat -c %s "$FIRMWARE") - NOR_SIZE)))
  say "NOR: the kernel's CFI driver on qemu's pflash at $NOR_PHYS"
else
  NOR_PHYS=0
  say "NOR scenario left out: $NOR_SKIP"
fi

# ---- Images and the flash file --------------------------------------------------
# Regions of the flash drive, one partition each (64 KiB, 16 erase blocks
# of 4 KiB). "factory" and "bdinfo2" stay; "bdinfo" is laid over one of the
# scenario regions at a time.
ERASE_SIZE=4096
PART_SIZE=65536
OFF_FACTORY=0
OFF_DECOY=65536
OFF_V2=131072
OFF_V1=196608
OFF_RELEASE=262144
OFF_SIGN=327680
OFF_TAMPERED=393216
FLASH_SIZE=524288
# MAC_OFFSET, SIG_OFFSET and IMAGE_SIZE, from the build's image layout.
eval "$("$LAYOUT")"
[ -n "${MAC_OFFSET:-}" ] && [ -n "${SIG_OFFSET:-}" ] && [ -n "${IMAGE_SIZE:-}" ] ||
  die "$LAYOUT gave no image layout"

UUID=0123456789ABCDEFGHIJKLMNOPQRSTUV
SIGN_FUUID=FEDCBA9876543210FEDCBA9876543210

IMG=$WORK/images
T=$WORK/root/test
rm -rf "$IMG" "$WORK/root"
mkdir -p "$IMG" "$T"

# The image of RECORDS (whose factory records are meant: the guest checks
# what a factory board does), then its plain mac field set to MAC, which lies
# outside every authenticated region: the scenarios need boards whose plain
# copy disagrees with their mac record, which bdinfo-image itself refuses to
# make.
make_image() { # VERSION RECORDS MAC OUT
  "$MAKER" create --version "$1" --records "$2" --keys "$KEYS" --factory-board -o "$4" \
    >"$IMG/maker.log" 2>&1 || die "bdinfo-image create --version $1 failed: $(cat "$IMG/maker.log")"
  [ "$(stat -c %s "$4")" = "$IMAGE_SIZE" ] || die "bdinfo-image made $4 of the wrong size"
  # shellcheck disable=SC2059 # the MAC's bytes as \xHH escapes
  printf "$(printf '%s' "$3" | sed 's/[:-]//g; s/../\\x&/g')" |
    dd of="$4" bs=1 seek="$MAC_OFFSET" conv=notrunc status=none || die "setting the mac field of $4"
}
hex_of() { od -An -v -tx1 "$@" | tr -d ' \n'; }

# The records of the version-2 and the version-1 image, and the listing
# bdinfo_list_entry must produce for them.
long_value=$(printf '0123456789abcdef%.0s' 1 2 3 4 5 6 7 8)
cat >"$T/records.txt" <<EOF
mac = 00:11:22:33:44:55
serial = QEMU-0001
fuuid = $UUID
hmac = 3q2+7w0123456789abcdefABCDEF==
note = $long_value
factory = 0
EOF
{
  printf 'enc_fac_info:\ncount = %d\n' "$(wc -l <"$T/records.txt")"
  cat "$T/records.txt"
} >"$T/expected.list"
make_image 2 "$T/records.txt" 00:11:22:33:44:55 "$IMG/v2.img"
make_image 1 "$T/records.txt" 00:11:22:33:44:55 "$IMG/v1.img"

# The decoy "bdinfo2": a valid image of other records.
printf 'mac = 02:00:00:00:00:02\nserial = DECOY\nfuuid = %s\n' "$UUID" >"$IMG/decoy.txt"
make_image 2 "$IMG/decoy.txt" 02:00:00:00:00:02 "$IMG/decoy.img"

# Release board whose plain mac field disagrees with its mac record.
printf 'mac = 00-11-22-33-44-55\nfuuid = %s\nfactory = 0\n' "$UUID" >"$IMG/release.txt"
make_image 2 "$IMG/release.txt" 66:77:88:99:aa:bb "$IMG/release.img"

# Board made for another flash chip.
printf 'mac = 00:11:22:33:44:56\nfuuid = %s\nfactory = 0\n' "$SIGN_FUUID" >"$IMG/sign.txt"
make_image 2 "$IMG/sign.txt" 00:11:22:33:44:56 "$IMG/sign.img"

# The board on simulated NAND: the records of the version-2 image with a
# plain mac field that disagrees with the mac record.
make_image 2 "$T/records.txt" 00:11:22:33:44:66 "$T/nand.img"

# Boards for NOR: the mac field erased, or holding bits the record's MAC
# lacks; the foreign board with its sig_slot programmed all to zero.
make_image 2 "$T/records.txt" ff:ff:ff:ff:ff:ff "$T/nor_erased.img"
make_image 2 "$T/records.txt" 00:11:22:33:44:66 "$T/nor_other.img"

# One flipped payload byte.
cp "$IMG/v2.img" "$IMG/tampered.img"
byte=$(od -An -tu1 -j 1000 -N 1 "$IMG/tampered.img" | tr -d ' ')
printf '%b' "\\$(printf %03o $((byte ^ 1)))" |
  dd of="$IMG/tampered.img" bs=1 seek=1000 conv=notrunc status=none

head -c 128 /dev/urandom >"$T/sig.bin"
base64 -w0 "$T/sig.bin" >"$T/sig.b64"
head -c 128 /dev/urandom | base64 -w0 >"$T/sig2.b64"
head -c 96 /dev/urandom | base64 -w0 >"$T/sig96.b64"
cp "$IMG/sign.img" "$T/sign.img"
# The images the NAND scenarios put on their chips.
cp "$IMG/v2.img" "$IMG/v1.img" "$IMG/tampered.img" "$IMG/decoy.img" "$T/"
cp "$IMG/sign.img" "$T/nor_sign_other.img"
head -c 128 /dev/zero | dd of="$T/nor_sign_other.img" bs=1 seek=$SIG_OFFSET conv=notrunc status=none
# The NOR bank, erased.
NOR_FLASH=$WORK/nor.img
head -c "$NOR_SIZE" /dev/zero | tr '\0' '\377' >"$NOR_FLASH"

# Erased flash reads 0xff; the images go to their regions.
FLASH=$WORK/flash.img
head -c "$FLASH_SIZE" /dev/zero | tr '\0' '\377' >"$FLASH"
printf 'factory calibration data\n' | dd of="$FLASH" bs=1 seek=$OFF_FACTORY conv=notrunc status=none
lay() { dd if="$1" of="$FLASH" bs=1024 seek=$(($2 / 1024)) conv=notrunc status=none; }
lay "$IMG/decoy.img" $OFF_DECOY
lay "$IMG/v2.img" $OFF_V2
lay "$IMG/v1.img" $OFF_V1
lay "$IMG/release.img" $OFF_RELEASE
lay "$IMG/sign.img" $OFF_SIGN
lay "$IMG/tampered.img" $OFF_TAMPERED

# What the guest must leave: the release board's mac field repaired to its
# record, the signature in the foreign board's slot, nothing else changed.
EXPECTED=$WORK/flash.expected
cp "$FLASH" "$EXPECTED"
printf '\x00\x11\x22\x33\x44\x55' |
  dd of="$EXPECTED" bs=1 seek=$((OFF_RELEASE + MAC_OFFSET)) conv=notrunc status=none
dd if="$T/sig.bin" of="$EXPECTED" bs=1 seek=$((OFF_SIGN + SIG_OFFSET)) conv=notrunc status=none

cat >"$T/config.sh" <<EOF
ERASE_SIZE=$ERASE_SIZE
PART_SIZE=$PART_SIZE
OFF_FACTORY=$OFF_FACTORY
OFF_DECOY=$OFF_DECOY
OFF_V2=$OFF_V2
OFF_V1=$OFF_V1
OFF_RELEASE=$OFF_RELEASE
OFF_SIGN=$OFF_SIGN
OFF_TAMPERED=$OFF_TAMPERED
MAC_OFFSET=$MAC_OFFSET
SIG_OFFSET=$SIG_OFFSET
UUID=$UUID
SIGN_FUUID=$SIGN_FUUID
V2_MAC=00:11:22:33:44:55
RELEASE_FIELD=66778899aabb
RELEASE_MAC=001122334455
SIGN_SLOT=$(hex_of -j $SIG_OFFSET -N 128 "$IMG/sign.img")
HAVE_CLI=${CLI:+1}
HAVE_BOOT=${BOOT_SCRIPT:+1}
HAVE_NOR=${NOR_KO:+1}
NOR_SKIP='$NOR_SKIP'
RO_SKIP='$([ "$ARCH" != armhf ] || echo "the test modules are built for the x86-64 kernel alone")'
HAVE_BLOCK2MTD=$([ "$ARCH" = armhf ] || echo 1)
VERDICT_PORT=$([ "$ARCH" != x86_64 ] || echo 1)
NOR_PHYS=$NOR_PHYS
NOR_SIZE=$NOR_SIZE
NOR_BANKWIDTH=$NOR_BANKWIDTH
EVERY_MEDIUM=$([ "$ARCH" != mipsel ] || echo 1)
EOF

# ---- Block partitions -----------------------------------------------------------
# Two more drives with a GPT each: a virtio disk (vdb beside the flash
# drive; on armhf, whose guest has no flash drive, vda on virtio-mmio) and
# an SD card (qemu's sdhci-pci with an sd-card, 4 MiB: its size must be a
# power of two). Each
# holds a partition "boot" and, at 2 MiB, a partition "bdinfo" of 1 MiB
# with a board: on the virtio disk one whose mac field the check repairs,
# on the SD card one of another chip, which takes the signature.
DISK=$WORK/disk.img SD=$WORK/sd.img
BLOCK_OFFSET=$((4096 * 512))
make_disk() { # FILE IMAGE
  rm -f "$1"
  head -c $((4 << 20)) /dev/zero >"$1"
  sgdisk -o -n 1:2048:4095 -c 1:boot -n 2:4096:6143 -c 2:bdinfo "$1" >"$WORK/sgdisk.log" 2>&1 ||
    die "sgdisk on $1 failed: $(cat "$WORK/sgdisk.log")"
  dd if="$2" of="$1" bs=512 seek=4096 conv=notrunc status=none
}
GPT_DISK=vdb
[ "$ARCH" != armhf ] || GPT_DISK=vda
make_disk "$DISK" "$T/nand.img"
make_disk "$SD" "$IMG/sign.img"
cp "$DISK" "$WORK/disk.expected"
cp "$SD" "$WORK/sd.expected"
printf '\x00\x11\x22\x33\x44\x55' |
  dd of="$WORK/disk.expected" bs=1 seek=$((BLOCK_OFFSET + MAC_OFFSET)) conv=notrunc status=none
dd if="$T/sig.bin" of="$WORK/sd.expected" bs=1 seek=$((BLOCK_OFFSET + SIG_OFFSET)) conv=notrunc \
  status=none
cat >>"$T/config.sh" <<EOF
HAVE_MEDIA=1
HAVE_RO=${RO_KO:+1}
GPT_DISK=$GPT_DISK
CUT_MAC=001122334456
EOF

# ---- Initramfs ----------------------------------------------------------------
R=$WORK/root
mkdir -p "$R"/{bin,sbin,usr/bin,usr/sbin,usr/lib,proc,sys,dev,tmp,etc,var/log}
if [ -n "$FOREIGN" ]; then
  GUEST_BUSYBOX=$GROOT/bin/busybox
  [ -f "$GUEST_BUSYBOX" ] || die "busybox-static:$FOREIGN holds no /bin/busybox"
else
  GUEST_BUSYBOX=$BUSYBOX
fi
cp "$GUEST_BUSYBOX" "$R/bin/busybox"
ln -s busybox "$R/bin/sh"
install -m 755 "$HERE/init.sh" "$R/init"
mkdir -p "$R/etc/init.d"
install -m 644 "$HERE/inittab" "$R/etc/inittab"
install -m 755 "$HERE/rcS" "$R/etc/init.d/rcS"
install -m 755 "$HERE/checks.sh" "$R/test/checks.sh"
install -m 644 "$HERE/guest.sh" "$R/test/guest.sh"
mkdir -p "$R/test/scenarios"
install -m 644 "$HERE"/scenarios/*.sh "$R/test/scenarios/"
if [ -n "$BOOT_SCRIPT" ]; then
  # The boot check as release firmware runs it, on a board that fails it:
  # the tampered image. At boot the flash drive has no partitions yet, so
  # the library reads the file "bdinfo" in the working directory of rcS (/).
  install -m 755 "$BOOT_SCRIPT" "$R/etc/init.d/S05bdinfo-check"
  : >"$R/etc/rom_release"
  cp "$IMG/tampered.img" "$R/bdinfo"
fi
cp -L "$LIB" "$R/usr/lib/libbdinfo.so.1"
install -m 755 "$GUEST" "$R/usr/bin/bdinfo-guest"
[ -z "$CLI" ] || install -m 755 "$CLI" "$R/usr/bin/bdinfo"
[ -z "$BENCH" ] || install -m 755 "$BENCH" "$R/usr/bin/bdinfo-media-bench"
for tool in mtdpart nandwrite nanddump flash_erase ubiattach ubidetach ubimkvol ubirmvol ubiupdatevol; do
  if [ -n "$FOREIGN" ]; then
    [ -f "$GROOT/usr/sbin/$tool" ] || die "mtd-utils:$FOREIGN holds no /usr/sbin/$tool"
    install -m 755 "$GROOT/usr/sbin/$tool" "$R/usr/sbin/$tool"
  else
    install -m 755 "$(command -v "$tool")" "$R/usr/sbin/$tool"
  fi
done
# The shared objects the armhf or mipsel programs need (DT_NEEDED, followed
# through the libraries), from the unpacked packages, in the multiarch
# directory the loader searches; the loader at the path the programs name
# (PT_INTERP).
if [ "$ARCH" = mipsel ]; then
  MULTIARCH=mipsel-linux-gnu LOADER=ld.so.1
else
  MULTIARCH=arm-linux-gnueabihf LOADER=ld-linux-armhf.so.3
fi
copy_needed_foreign() {
  local queue=("$@") elf so dir found lib=$R/lib/$MULTIARCH
  mkdir -p "$lib"
  while [ ${#queue[@]} -gt 0 ]; do
    elf=${queue[0]}
    queue=("${queue[@]:1}")
    for so in $(readelf -d "$elf" | sed -n 's/^.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      if [ -e "$lib/$so" ] || [ -e "$R/usr/lib/$so" ]; then continue; fi
      found=''
      for dir in "$GROOT/lib/$MULTIARCH" "$GROOT/usr/lib/$MULTIARCH"; do
        if [ -e "$dir/$so" ]; then
          found=$dir/$so
          break
        fi
      done
      [ -n "$found" ] || die "no $FOREIGN package of the guest holds $so (needed by ${elf#"$R"/})"
      cp -L "$found" "$lib/$so"
      queue+=("$lib/$so")
    done
  done
  [ -e "$lib/$LOADER" ] || die "libc6:$FOREIGN holds no $LOADER"
  ln -sf "$MULTIARCH/$LOADER" "$R/lib/$LOADER"
}
if [ -n "$FOREIGN" ]; then
  copy_needed_foreign "$R/usr/lib/libbdinfo.so.1" "$R"/usr/bin/* "$R"/usr/sbin/*
fi
# The shared objects they need, at the paths the loader looks them up;
# libbdinfo.so.1 itself is the shipped one copied above.
if [ -z "$FOREIGN" ]; then
  for elf in "$R/usr/lib/libbdinfo.so.1" "$R"/usr/bin/* "$R"/usr/sbin/*; do
    LD_LIBRARY_PATH=$R/usr/lib ldd "$elf" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
      while read -r so; do
        case $so in "$R"/*) continue ;; esac
        if [ ! -e "$R$so" ]; then
          mkdir -p "$R$(dirname "$so")"
          cp -L "$so" "$R$so"
        fi
      done
  done
fi
# The modules of the flash drive; modprobe finds their order in the
# modules.dep of busybox depmod.
# nandsim simulates a NAND chip in the guest's memory. (armmp has the MTD
# and NAND cores, and the ECC, built in; 4kc-malta the MTD and NAND cores
# and BCH.)
if [ "$ARCH" = armhf ]; then
  MODULES='drivers/mtd/nand/raw/nandsim.ko drivers/mtd/ubi/ubi.ko drivers/block/virtio_blk.ko
    drivers/virtio/virtio_mmio.ko drivers/mmc/host/sdhci.ko drivers/mmc/host/sdhci-pci.ko
    drivers/mmc/host/cqhci.ko'
elif [ "$ARCH" = mipsel ]; then
  MODULES='drivers/mtd/devices/block2mtd.ko drivers/block/virtio_blk.ko drivers/virtio/*.ko
    drivers/mtd/nand/raw/nand.ko drivers/mtd/nand/raw/nandsim.ko drivers/mtd/ubi/ubi.ko
    drivers/mmc/core/mmc_core.ko drivers/mmc/core/mmc_block.ko drivers/mmc/host/sdhci.ko
    drivers/mmc/host/sdhci-pci.ko drivers/mmc/host/cqhci.ko'
else
  MODULES='drivers/mtd/mtd.ko drivers/mtd/devices/block2mtd.ko drivers/block/virtio_blk.ko
    drivers/virtio/*.ko drivers/mtd/nand/nandcore.ko drivers/mtd/nand/raw/nand.ko
    drivers/mtd/nand/raw/nandsim.ko lib/bch.ko drivers/mtd/ubi/ubi.ko drivers/mmc/core/mmc_core.ko
    drivers/mmc/core/mmc_block.ko drivers/mmc/host/sdhci.ko drivers/mmc/host/sdhci-pci.ko
    drivers/mmc/host/cqhci.ko'
fi
for ko in $MODULES; do
  for src in "$MODDIR"/kernel/$ko; do
    dst=$R/lib/modules/$KVER/${src#"$MODDIR"/}
    mkdir -p "$(dirname "$dst")"
    cp "$src" "$dst"
  done
done
# The CFI driver and the map module of the NOR bank.
if [ -n "$NOR_KO" ]; then
  for src in "$MODDIR"/kernel/drivers/mtd/chips/*.ko "$MODDIR"/kernel/drivers/mtd/maps/map_funcs.ko; do
    # (4kc-malta has map_funcs built in.)
    [ -e "$src" ] || [ "$ARCH" != mipsel ] || continue
    dst=$R/lib/modules/$KVER/${src#"$MODDIR"/}
    mkdir -p "$(dirname "$dst")"
    cp "$src" "$dst"
  done
  mkdir -p "$R/lib/modules/$KVER/extra"
  cp "$NOR_KO" "$R/lib/modules/$KVER/extra/"
  [ -z "$RO_KO" ] || cp "$RO_KO" "$R/lib/modules/$KVER/extra/"
fi
"$BUSYBOX" depmod -b "$R" "$KVER" || die "busybox depmod failed"
(cd "$R" && find . | "$BUSYBOX" cpio -o -H newc 2>/dev/null) >"$WORK/initramfs.cpio" ||
  die "cannot build the initramfs"

# ---- Power cuts ------------------------------------------------------------------
# --powercut N: N cuts per medium (CFI NOR, a UBI volume on that NOR bank, a
# GPT partition of the virtio disk), alternately during `bdinfo check` (the
# mac repair of a board whose field is erased) and `bdinfo sign` (the
# signature store into its erased slot). Each cut is two boots from the
# same backing files: one that starts the operation and is killed
# (SIGKILL to qemu) at a random moment of it, then one that finds the field
# old, new or torn, checks that the board still authenticates and that the
# same operation once more leaves the field new. A board the cut lost, or
# a field the next operation does not mend, fails the run. Runs under qemu's
# software emulation (BDINFO_QEMU_ACCEL=kvm asks for KVM; where this was
# written, itself a virtual machine whose processor shows no svm or vmx
# flag, KVM stopped the guest's kernel early in its boot with an internal
# emulation failure, on the `lock cmpxchg16b` of its allocator or, without
# CX16, on an `xrstor`, and the guest printed nothing).
if [ -n "$POWERCUT" ]; then
  # NOR and the UBI volume on it need the map module; the block partition
  # does not.
  CUT_MEDIA='nor block ubi'
  if [ -z "$NOR_KO" ]; then
    CUT_MEDIA=block
    say "power cuts on NOR and on the UBI volume left out: $NOR_SKIP"
  fi
  # The board: of another chip, its mac field and signature slot erased.
  make_image 2 "$IMG/sign.txt" ff:ff:ff:ff:ff:ff "$R/test/cut_board.img"
  head -c 128 /dev/zero | tr '\0' '\377' |
    dd of="$R/test/cut_board.img" bs=1 seek="$SIG_OFFSET" conv=notrunc status=none
  make_disk "$DISK" "$R/test/cut_board.img"
  (cd "$R" && find . | "$BUSYBOX" cpio -o -H newc 2>/dev/null) >"$WORK/initramfs.cpio" ||
    die "cannot build the initramfs"
  ACCEL=${BDINFO_QEMU_ACCEL:-tcg}
  PC=$WORK/powercut
  rm -rf "$PC"
  mkdir -p "$PC"
  # boot PHASE MEDIUM OP [KILL_SECONDS]: one boot; with KILL_SECONDS, qemu
  # is killed that long after the guest printed "bdinfo-cut: go". Leaves the
  # serial output in $PC/last.log and the seconds from go to done (or to
  # the kill) in GO_DONE.
  boot() {
    local line start='' now
    : >"$PC/last.log"
    GO_DONE=''
    coproc QEMU {
      exec qemu-system-x86_64 \
        -accel "$ACCEL" -m 256 -smp 1 -nodefaults -no-reboot -display none -serial stdio \
        -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio" \
        -append "console=ttyS0 panic=-1 oops=panic loglevel=4 bdinfo_cut=$2:$3:$1" \
        -drive "file=$FLASH,format=raw,if=virtio" -drive "file=$DISK,format=raw,if=virtio" \
        "${NOR_DRIVES[@]}" -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null 2>"$PC/qemu.err"
    }
    local pid=$QEMU_PID fd=${QEMU[0]}
    while IFS= read -r -t "$BOOT_TIMEOUT" line <&"$fd"; do
      printf '%s\n' "$line" >>"$PC/last.log"
      case $line in
        *'bdinfo-cut: go'*)
          start=$(date +%s%N)
          if [ -n "${4:-}" ]; then
            sleep "$4"
            kill -KILL "$pid" 2>/dev/null || true
            break
          fi
          ;;
        *'bdinfo-cut: done'*)
          now=$(date +%s%N)
          GO_DONE=$(awk -v a="$start" -v b="$now" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
          kill -KILL "$pid" 2>/dev/null || true
          break
          ;;
      esac
    done
    # A guest that printed nothing for BOOT_TIMEOUT seconds, or ended.
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  }
  NOR_DRIVES=()
  if [ -n "$NOR_KO" ]; then
    NOR_DRIVES=(-drive "if=pflash,format=raw,readonly=on,file=$FIRMWARE"
      -drive "if=pflash,format=raw,file=$NOR_FLASH")
  fi
  head -c "$NOR_SIZE" /dev/zero | tr '\0' '\377' >"$NOR_FLASH"
  printf 'medium op cut_after_s field auth mended\n' >"$PC/results.txt"
  for medium in $CUT_MEDIA; do
    say "power cuts on $medium: preparing"
    boot prepare "$medium" check
    tr -d '\r' <"$PC/last.log" | grep -aq '^bdinfo-qemu: [0-9]* passed, 0 failed$' || {
      tail -20 "$PC/last.log" >&2
      die "the $medium medium was not prepared"
    }
    cp "$NOR_FLASH" "$PC/nor.prepared"
    cp "$DISK" "$PC/disk.prepared"
    for op in check sign; do
      # How long the operation takes, from go to done, uncut.
      boot cut "$medium" "$op"
      [ -n "$GO_DONE" ] || die "the uncut $op on $medium never finished: $(tail -5 "$PC/last.log")"
      eval "SPAN_$op=\$GO_DONE"
      cp "$PC/nor.prepared" "$NOR_FLASH"
      cp "$PC/disk.prepared" "$DISK"
    done
    say "power cuts on $medium: check takes ${SPAN_check} s, sign ${SPAN_sign} s"
    for cut in $(seq "$POWERCUT"); do
      if [ $((cut % 2)) = 1 ]; then op=check; else op=sign; fi
      eval "span=\$SPAN_$op"
      at=$(awk -v s="$span" -v r="$RANDOM" 'BEGIN { printf "%.4f", s * 1.1 * r / 32767 }')
      cp "$PC/nor.prepared" "$NOR_FLASH"
      cp "$PC/disk.prepared" "$DISK"
      boot cut "$medium" "$op" "$at"
      boot verify "$medium" "$op"
      result=$(tr -d '\r' <"$PC/last.log" | sed -n 's/^bdinfo-cut: result //p' | tail -1)
      [ -n "$result" ] || result="medium=$medium op=$op lost=no-result"
      printf '%s %s %s %s\n' "$medium" "$op" "$at" "$result" >>"$PC/results.txt"
      case $result in
        *'auth=yes mended=yes') ;;
        *)
          tail -30 "$PC/last.log" >&2
          die "cut $cut on $medium during $op after $at s: $result"
          ;;
      esac
    done
  done
  say "power cuts: medium, cuts, boards that authenticate, fields old/new/torn, torn fields mended"
  for medium in $CUT_MEDIA; do
    awk -v m="$medium" '$1 == m {
      n++; if ($0 ~ /auth=yes/) a++; if ($0 ~ /field=old/) o++; if ($0 ~ /field=new/) w++
      if ($0 ~ /field=torn/) { t++; if ($0 ~ /mended=yes/) tm++ } }
      END { printf "powercut: %-5s cuts %d, authenticate %d, old %d, new %d, torn %d, torn mended %d\n",
        m, n, a, o, w, t, tm }' "$PC/results.txt"
  done
  say "PASSED: power cuts, results in $PC/results.txt, in $((SECONDS - START)) s"
  exit 0
fi

# ---- Boot -------------------------------------------------------------------
SERIAL=$WORK/serial.log
rm -f "$SERIAL"
say "booting the guest (timeout ${BOOT_TIMEOUT} s)"
boot_start=$SECONDS
# With the NOR bank, the firmware runs from the first flash bank (on
# malta the bank is the board's one flash).
NOR_DRIVES=()
if [ -n "$NOR_KO" ] && [ "$ARCH" = mipsel ]; then
  NOR_DRIVES=(-drive "if=pflash,format=raw,file=$NOR_FLASH")
elif [ -n "$NOR_KO" ]; then
  NOR_DRIVES=(-drive "if=pflash,format=raw,readonly=on,file=$FIRMWARE"
    -drive "if=pflash,format=raw,file=$NOR_FLASH")
fi
set +e
if [ -n "$FOREIGN" ]; then
  if [ "$ARCH" = armhf ]; then
    # highmem=off: the PCIe host's configuration space below 4 GiB, where the
    # armmp kernel (no LPAE) reaches it; the SD host sits on that bus.
    timeout --kill-after=10 "$BOOT_TIMEOUT" qemu-system-arm \
      -M virt,highmem=off -cpu cortex-a15 -accel tcg -m 256 -smp 1 -nodefaults -no-reboot -display none \
      -serial "file:$SERIAL" \
      -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio" \
      -append "console=ttyAMA0 panic=-1 oops=panic loglevel=4" \
      -drive "if=none,id=gpt,file=$DISK,format=raw" -device virtio-blk-device,drive=gpt \
      -device sdhci-pci -drive "if=none,id=sd,file=$SD,format=raw" -device sd-card,drive=sd \
      </dev/null >"$WORK/qemu.log" 2>&1
  else
    # The drives of the x86-64 guest, on the board's PCI bus.
    timeout --kill-after=10 "$BOOT_TIMEOUT" qemu-system-mipsel \
      -M malta -accel tcg -m 256 -smp 1 -nodefaults -no-reboot -display none \
      -serial "file:$SERIAL" \
      -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio" \
      -append "console=ttyS0 panic=-1 oops=panic loglevel=4" \
      -drive "file=$FLASH,format=raw,if=virtio" -drive "file=$DISK,format=raw,if=virtio" \
      -device sdhci-pci -drive "if=none,id=sd,file=$SD,format=raw" -device sd-card,drive=sd \
      "${NOR_DRIVES[@]}" \
      </dev/null >"$WORK/qemu.log" 2>&1
  fi
  rc=$?
  # The machine powers off after the verdict (qemu exits with 0) as after
  # a panic: the verdict line tells them apart, as the isa-debug-exit codes
  # do on x86-64. (The timeout ending qemu after the verdict, should the
  # machine not power off, counts as that verdict too.)
  if [ "$rc" = 0 ] || [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    case $(tr -d '\r' <"$SERIAL" 2>/dev/null | grep -a '^bdinfo-qemu: verdict ' | tail -1) in
      'bdinfo-qemu: verdict passed') rc=1 ;;
      'bdinfo-qemu: verdict failed') rc=3 ;;
    esac
  fi
else
  timeout --kill-after=10 "$BOOT_TIMEOUT" qemu-system-x86_64 \
    -accel tcg -m 256 -smp 1 -nodefaults -no-reboot -display none \
    -serial "file:$SERIAL" \
    -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 oops=panic loglevel=4${BENCH:+ bdinfo_bench=1}" \
    -drive "file=$FLASH,format=raw,if=virtio" -drive "file=$DISK,format=raw,if=virtio" \
    -device sdhci-pci -drive "if=none,id=sd,file=$SD,format=raw" -device sd-card,drive=sd \
    "${NOR_DRIVES[@]}" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    </dev/null >"$WORK/qemu.log" 2>&1
  rc=$?
fi
set -e
say "guest ran $((SECONDS - boot_start)) s; serial log: $SERIAL"

guest_report() {
  if [ -f "$SERIAL" ]; then
    tr -d '\r' <"$SERIAL" | grep -a -E '^(FAIL - |  stderr: |bdinfo-qemu: )' |
      sed 's/^/  guest: /' >&2 || true
  fi
}
tail_serial() {
  echo "---- last lines of $SERIAL:" >&2
  tail -n 40 "$SERIAL" >&2 2>/dev/null || true
}
# The serial console ends its lines with CR LF.
summary=$( (tr -d '\r' <"$SERIAL" | grep -a '^bdinfo-qemu: [0-9]* passed, [0-9]* failed$' |
  tail -1) 2>/dev/null || true)
case $rc in
  1) [ -n "$summary" ] || {
    tail_serial
    die "the guest passed no summary line"
  } ;;
  3)
    guest_report
    die "checks failed in the guest"
    ;;
  124 | 137)
    tail_serial
    die "the guest did not finish within ${BOOT_TIMEOUT} s"
    ;;
  0)
    tail_serial
    die "the guest stopped without a verdict (kernel panic or power-off before the checks ended)"
    ;;
  *)
    cat "$WORK/qemu.log" >&2
    die "qemu failed with exit code $rc"
    ;;
esac
case $summary in
  *" 0 failed") ;;
  *)
    guest_report
    die "the guest reported '$summary' but exited as passed"
    ;;
esac

if [ -n "$BENCH" ]; then
  say "media benchmark (the guest's loads against their floors):"
  tr -d '\r' <"$SERIAL" | sed -n 's/^bdinfo-bench: /  /p'
  say "PASSED: media benchmark, $summary, in $((SECONDS - START)) s"
  exit 0
fi

# ---- Drive files after the guest ---------------------------------------------------
check_block_drives() {
  local disk
  for disk in disk sd; do
    if ! cmp -s "$WORK/$disk.expected" "$WORK/$disk.img"; then
      cmp -l "$WORK/$disk.expected" "$WORK/$disk.img" | head -n 10 >&2 || true
      die "the $disk drive after the guest is not what the library had to write"
    fi
  done
  say "block drives: only the virtio board's mac field and the SD board's signature slot changed"
}

# ---- Flash file after the guest ---------------------------------------------------
# (The Arm guest has no block2mtd and no NOR bank.)
if [ "$ARCH" = armhf ]; then
  check_block_drives
  say "PASSED ($ARCH): $summary, in $((SECONDS - START)) s"
  exit 0
fi
region_of() { # OFFSET -> "region+offset"
  local off=$1 name
  case $((off / PART_SIZE * PART_SIZE)) in
    "$OFF_FACTORY") name=factory ;;
    "$OFF_DECOY") name=bdinfo2 ;;
    "$OFF_V2") name=v2 ;;
    "$OFF_V1") name=v1 ;;
    "$OFF_RELEASE") name=release ;;
    "$OFF_SIGN") name=signature ;;
    "$OFF_TAMPERED") name=tampered ;;
    *) name=spare ;;
  esac
  echo "$name+$((off % PART_SIZE))"
}
if ! cmp -s "$EXPECTED" "$FLASH"; then
  echo "qemu-test: bytes of the flash file that differ from the expected (region+offset: expected got):" >&2
  cmp -l "$EXPECTED" "$FLASH" | head -n 20 | while read -r pos want got; do
    printf '  %s: %02x %02x\n' "$(region_of $((pos - 1)))" "0$want" "0$got" >&2
  done
  die "the flash file after the guest is not what the library had to write"
fi
say "flash file: only the release board's mac field and the foreign board's signature slot changed"
check_block_drives
if [ -n "$NOR_KO" ]; then
  # The last NOR scenario refused its write: its image is on the bank as the
  # guest programmed it.
  head -c "$IMAGE_SIZE" "$NOR_FLASH" | cmp -s - "$T/nor_sign_other.img" ||
    die "the NOR bank does not hold the image of the last NOR scenario"
  say "NOR bank: the refused signature left the image as programmed"
fi
say "PASSED ($ARCH): $summary, in $((SECONDS - START)) s"
