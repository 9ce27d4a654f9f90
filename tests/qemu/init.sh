#!/bin/sh
# /init of the test guest: mounts the kernel file systems and hands over to
# busybox init, which boots the guest as a device boots (/etc/inittab): its
# sysinit /etc/init.d/rcS starts syslogd and the init scripts
# /etc/init.d/S??*, then /test/checks.sh runs the checks and reports their
# verdict. Should anything here go wrong, the kernel panics or powers off
# and qemu exits with 0, which the host takes as "no verdict".
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The initramfs has no /dev/console of its own.
exec </dev/console >/dev/console 2>&1
exec /bin/init
