#!/bin/sh
# /init of the test guest: mounts the kernel file systems, runs the checks
# of /test/guest.sh on the serial console and hands their verdict to the
# host through the isa-debug-exit port (0xf4): qemu exits with 1 for a
# written 0 (all checks passed) and with 3 for a written 1. Should anything
# here go wrong, the kernel panics or powers off and qemu exits with 0,
# which the host takes as "no verdict".
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The initramfs has no /dev/console of its own.
exec </dev/console >/dev/console 2>&1
mkdir -p /tmp /var/log /etc
mount -t tmpfs tmpfs /tmp

cd /tmp || echo "bdinfo-qemu: no /tmp" >&2
if sh /test/guest.sh; then code='\000'; else code='\001'; fi
sync
printf '%b' "$code" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
echo "bdinfo-qemu: the isa-debug-exit port did not stop the machine" >&2
poweroff -f
