SUMMARY = "Factory board information of embedded Linux devices"
DESCRIPTION = "Reads and checks the factory board information image on the \
flash partition 'bdinfo': the library libbdinfo.so.1, the bdinfo command, \
the boot check and, in its own package, the factory tool bdinfo-image."
HOMEPAGE = "https://example.org/libbdinfo"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=9a46739af07c68d39f63497c06769e8b"

SRC_URI = "https://example.org/libbdinfo/releases/libbdinfo-${PV}.tar.gz"
# The release tarball's checksum: packaging/dist --update writes it.
SRC_URI[sha256sum] = "4ed0bfb8d31964da0be482e0dec5b783e01c7f85f27b17e17a2b0736b30d5b6b"

DEPENDS = "openssl"

inherit cmake pkgconfig update-rc.d systemd

# The provisioning set, in local.conf or a bbappend:
#   BDINFO_PROVISION_DIR = "/secure/bdinfo-provision"
# the public keys and passphrases that bdinfo-image keygen writes. Without it
# the configure stops, unless BDINFO_DEVELOPMENT_KEYS = "1" asks for a
# development set made in ${B} (the cross build makes it with openssl-native).
BDINFO_PROVISION_DIR ??= ""
BDINFO_DEVELOPMENT_KEYS ??= "0"
BDINFO_PROVISION_OECMAKE = "${@'-DBDINFO_PROVISION_DIR=%s -DBDINFO_DEVELOPMENT_KEYS=OFF' % d.getVar('BDINFO_PROVISION_DIR') if d.getVar('BDINFO_PROVISION_DIR') else ('-DBDINFO_DEVELOPMENT_KEYS=ON' if bb.utils.to_boolean(d.getVar('BDINFO_DEVELOPMENT_KEYS')) else '-DBDINFO_DEVELOPMENT_KEYS=OFF')}"
DEPENDS += "${@'openssl-native' if not d.getVar('BDINFO_PROVISION_DIR') and bb.utils.to_boolean(d.getVar('BDINFO_DEVELOPMENT_KEYS')) else ''}"

do_configure[prefuncs] += "bdinfo_check_provisioning"
python bdinfo_check_provisioning() {
    if not d.getVar('BDINFO_PROVISION_DIR') and not bb.utils.to_boolean(d.getVar('BDINFO_DEVELOPMENT_KEYS')):
        bb.fatal('libbdinfo: set BDINFO_PROVISION_DIR to the production provisioning set, '
                 'or BDINFO_DEVELOPMENT_KEYS = "1" for a development build')
}

# Keys in a PKCS#11 token for the factory tool, through libp11 (meta-oe's
# openembedded-layer) and p11-kit's proxy module: on for the build host's
# tool where that layer is there. Off, the configure leaves libp11 out even
# where the sysroot has it; on, it stops without it: never by chance.
PACKAGECONFIG ??= ""
PACKAGECONFIG:class-native ??= "${@bb.utils.filter('BBFILE_COLLECTIONS', 'openembedded-layer', d) and 'pkcs11'}"
PACKAGECONFIG[pkcs11] = "-DBDINFO_PKCS11=ON,-DBDINFO_PKCS11=OFF,libp11 p11-kit"

# The cmake class leaves BUILD_TESTING on; without GoogleTest in the sysroot
# the project says that its suites are off and builds the rest.
EXTRA_OECMAKE = "-DBDINFO_BOOT_CHECK=all \
                 -DBDINFO_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
                 ${BDINFO_PROVISION_OECMAKE}"

# update-rc.d links /etc/init.d/NAME as S05NAME itself: the script goes in
# under its plain name.
do_install:append() {
    if [ -e ${D}${sysconfdir}/init.d/S05bdinfo-check ]; then
        mv ${D}${sysconfdir}/init.d/S05bdinfo-check ${D}${sysconfdir}/init.d/bdinfo-check
    fi
}

INITSCRIPT_PACKAGES = "${PN}"
INITSCRIPT_NAME = "bdinfo-check"
INITSCRIPT_PARAMS = "start 05 S ."
SYSTEMD_PACKAGES = "${PN}"
SYSTEMD_SERVICE:${PN} = "bdinfo-check.service"

# The factory tool makes images from private keys: its own package, which
# no device image installs; the native variant runs it on the build host.
PACKAGES =+ "${PN}-image"
FILES:${PN}-image = "${bindir}/bdinfo-image ${mandir}/man1/bdinfo-image.1"
RRECOMMENDS:${PN}-image = "${@bb.utils.contains('PACKAGECONFIG', 'pkcs11', 'p11-kit', '', d)}"

BBCLASSEXTEND = "native"

# The native variant: only the factory tool, no boot check.
EXTRA_OECMAKE:class-native = "-DBUILD_TESTING=OFF ${BDINFO_PROVISION_OECMAKE}"
INHIBIT_UPDATERCD_BBCLASS:class-native = "1"
