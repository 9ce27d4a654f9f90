################################################################################
#
# libbdinfo
#
################################################################################

LIBBDINFO_VERSION = 1.0.0
LIBBDINFO_SITE = https://example.org/libbdinfo/releases
LIBBDINFO_LICENSE = MIT
LIBBDINFO_LICENSE_FILES = LICENSE
LIBBDINFO_INSTALL_STAGING = YES
LIBBDINFO_DEPENDENCIES = openssl host-openssl

# pkg-cmake passes BUILD_TESTING=OFF, the prefix /usr and the toolchain
# file with TARGET_CFLAGS (and so the BR2_FORTIFY_SOURCE_* level, which the
# project leaves alone). The device needs no factory tool.
LIBBDINFO_CONF_OPTS = -DBDINFO_FACTORY_TOOL=OFF

ifneq ($(call qstrip,$(BR2_PACKAGE_LIBBDINFO_PROVISION_DIR)),)
LIBBDINFO_CONF_OPTS += -DBDINFO_PROVISION_DIR=$(call qstrip,$(BR2_PACKAGE_LIBBDINFO_PROVISION_DIR))
endif

# The boot check: the init script to /etc/init.d/S05bdinfo-check for
# busybox init and sysvinit, the unit for systemd.
ifeq ($(BR2_INIT_SYSTEMD),y)
LIBBDINFO_CONF_OPTS += -DBDINFO_BOOT_CHECK=systemd \
	-DBDINFO_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system
else ifeq ($(BR2_INIT_BUSYBOX)$(BR2_INIT_SYSV),y)
LIBBDINFO_CONF_OPTS += -DBDINFO_BOOT_CHECK=sysv
endif

$(eval $(cmake-package))
