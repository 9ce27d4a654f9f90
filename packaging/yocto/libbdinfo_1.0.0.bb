SUMMARY = "Factory board information of embedded Linux devices"
DESCRIPTION = "Reads and checks the factory board information image on the \
flash partition 'bdinfo': the library libbdinfo.so.1, the bdinfo command, \
the boot check and, in its own package, the factory tool bdinfo-image."
HOMEPAGE = "https://example.org/libbdinfo"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=9a46739af07c68d39f63497c06769e8b"

SRC_URI = "https://example.org/libbdinfo/releases/libbdinfo-${PV}.tar.gz"
# The release tarball's checksum, as the release publishes it.
SRC_URI[sha256sum] = "${BDINFO_TARBALL_SHA256}"
BDINFO_TARBALL_SHA256 ??= ""

DEPENDS = "openssl openssl-native"

inherit cmake update-rc.d systemd

# The production provisioning set: BDINFO_PROVISION_DIR = "/secure/set" in
# local.conf or a bbappend. Empty: a development set made in ${B}.
BDINFO_PROVISION_DIR ??= ""
EXTRA_OECMAKE = "-DBDINFO_BOOT_CHECK=all \
                 -DBDINFO_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
                 ${@'-DBDINFO_PROVISION_DIR=' + d.getVar('BDINFO_PROVISION_DIR') if d.getVar('BDINFO_PROVISION_DIR') else ''}"
# The cmake class leaves BUILD_TESTING on; without GoogleTest in the sysroot
# the project says that its suites are off and builds the rest.

INITSCRIPT_NAME = "S05bdinfo-check"
INITSCRIPT_PARAMS = "start 05 S ."
SYSTEMD_SERVICE:${PN} = "bdinfo-check.service"

# The factory tool makes images from private keys: its own package, which
# no device image installs; the native variant runs it on the build host.
PACKAGES =+ "${PN}-image"
FILES:${PN}-image = "${bindir}/bdinfo-image ${mandir}/man1/bdinfo-image.1"

BBCLASSEXTEND = "native"

# The native variant: only the factory tool, no boot check.
EXTRA_OECMAKE:class-native = "-DBUILD_TESTING=OFF \
                 ${@'-DBDINFO_PROVISION_DIR=' + d.getVar('BDINFO_PROVISION_DIR') if d.getVar('BDINFO_PROVISION_DIR') else ''}"
