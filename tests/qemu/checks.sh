#!/bin/sh
# The test guest's last boot step (busybox init runs it once, after rcS):
# runs the checks of /test/guest.sh on the serial console and hands their
# verdict to the host through the isa-debug-exit port (0xf4): qemu exits
# with 1 for a written 0 (all checks passed) and with 3 for a written 1.
cd /tmp || echo "bdinfo-qemu: no /tmp" >&2
if sh /test/guest.sh; then code='\000'; else code='\001'; fi
sync
printf '%b' "$code" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
echo "bdinfo-qemu: the isa-debug-exit port did not stop the machine" >&2
poweroff -f
