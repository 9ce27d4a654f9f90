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
LIBBDINFO_DEPENDENCIES = openssl

# pkg-cmake passes BUILD_TESTING=OFF, the prefix /usr and the toolchain
# file with TARGET_CFLAGS (and so the BR2_FORTIFY_SOURCE_* level, which the
# project leaves alone). The device needs no factory tool; the boot check is
# installed by the init hooks below, not by the project's install.
LIBBDINFO_CONF_OPTS = \
	-DBDINFO_FACTORY_TOOL=OFF \
	-DBDINFO_BOOT_CHECK=OFF \
	-DBDINFO_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system

LIBBDINFO_PROVISION_DIR = $(call qstrip,$(BR2_PACKAGE_LIBBDINFO_PROVISION_DIR))
ifneq ($(LIBBDINFO_PROVISION_DIR),)
LIBBDINFO_CONF_OPTS += \
	-DBDINFO_PROVISION_DIR=$(LIBBDINFO_PROVISION_DIR) \
	-DBDINFO_DEVELOPMENT_KEYS=OFF
else ifeq ($(BR2_PACKAGE_LIBBDINFO_DEVELOPMENT_KEYS),y)
# The cross build makes the development set with the openssl command.
LIBBDINFO_DEPENDENCIES += host-openssl
LIBBDINFO_CONF_OPTS += -DBDINFO_DEVELOPMENT_KEYS=ON
else
define LIBBDINFO_NO_PROVISIONING
	@echo "libbdinfo: set BR2_PACKAGE_LIBBDINFO_PROVISION_DIR to the production provisioning set, or BR2_PACKAGE_LIBBDINFO_DEVELOPMENT_KEYS=y for a development build" >&2
	@false
endef
LIBBDINFO_PRE_CONFIGURE_HOOKS += LIBBDINFO_NO_PROVISIONING
endif

# The boot check's files as the project writes them at install time (they
# name the installed command).
define LIBBDINFO_INSTALL_BOOT_CHECK
	rm -rf $(@D)/boot-check
	DESTDIR=$(@D)/boot-check $(BR2_CMAKE) --install $(LIBBDINFO_BUILDDIR) \
		--component Boot
endef

define LIBBDINFO_INSTALL_INIT_SYSV
	$(LIBBDINFO_INSTALL_BOOT_CHECK)
	$(INSTALL) -D -m 0755 $(@D)/boot-check/etc/init.d/S05bdinfo-check \
		$(TARGET_DIR)/etc/init.d/S05bdinfo-check
endef

define LIBBDINFO_INSTALL_INIT_SYSTEMD
	$(LIBBDINFO_INSTALL_BOOT_CHECK)
	$(INSTALL) -D -m 0644 \
		$(@D)/boot-check/usr/lib/systemd/system/bdinfo-check.service \
		$(TARGET_DIR)/usr/lib/systemd/system/bdinfo-check.service
endef

$(eval $(cmake-package))
