#!/bin/sh
# The test guest's last boot step (busybox init runs it once, after rcS):
# runs the checks of /test/guest.sh on the serial console and reports their
# verdict to the host: on the console ("bdinfo-qemu: verdict passed" or
# "... failed"), then, on x86-64, through the isa-debug-exit port (0xf4):
# qemu exits with 1 for a written 0 (all checks passed) and with 3 for a
# written 1. The Arm guest has no such port: it powers off, and the host
# reads the verdict line.
# shellcheck source=/dev/null
. /test/config.sh
cd /tmp || echo "bdinfo-qemu: no /tmp" >&2
if sh /test/guest.sh; then
  verdict=passed code='\000'
else
  verdict=failed code='\001'
fi
sync
echo "bdinfo-qemu: verdict $verdict"
if [ "$VERDICT_PORT" = 1 ]; then
  printf '%b' "$code" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
  echo "bdinfo-qemu: the isa-debug-exit port did not stop the machine" >&2
fi
poweroff -f
