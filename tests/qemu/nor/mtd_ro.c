// SPDX-License-Identifier: GPL-2.0
/*
 * mtd_ro: makes one MTD partition read-only, as a factory partition marked
 * "ro" in mtdparts or in the device tree is: the kernel's own MTD_WRITEABLE
 * flag is cleared while the module is loaded and set again when it is
 * removed. For kernels that parse no mtdparts (Debian's x86-64 kernel) and
 * drivers that name no partition read-only (nandsim).
 */
#include <linux/err.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>

static int index = -1;
module_param(index, int, 0444);
MODULE_PARM_DESC(index, "index of the MTD partition to make read-only");

static bool was_writeable;

static int __init mtd_ro_init(void)
{
	struct mtd_info *mtd;

	if (index < 0)
		return -EINVAL;
	mtd = get_mtd_device(NULL, index);
	if (IS_ERR(mtd))
		return PTR_ERR(mtd);
	was_writeable = (mtd->flags & MTD_WRITEABLE) != 0;
	mtd->flags &= ~MTD_WRITEABLE;
	put_mtd_device(mtd);
	return 0;
}

static void __exit mtd_ro_exit(void)
{
	struct mtd_info *mtd = get_mtd_device(NULL, index);

	if (IS_ERR(mtd))
		return;
	if (was_writeable)
		mtd->flags |= MTD_WRITEABLE;
	put_mtd_device(mtd);
}

module_init(mtd_ro_init);
module_exit(mtd_ro_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Clears MTD_WRITEABLE of one MTD partition");
