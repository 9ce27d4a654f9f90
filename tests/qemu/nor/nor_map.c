// SPDX-License-Identifier: GPL-2.0
/*
 * nor_map: maps a CFI flash at a physical address given as a parameter (the
 * one qemu's "pc" machine places below the firmware flash, or the malta
 * board's at 0x1e000000) and probes it with the kernel's CFI driver, giving
 * one MTD partition named "bdinfo" over its whole size.
 */
#include <linux/io.h>
#include <linux/module.h>
#include <linux/mtd/map.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>

static unsigned long phys;
module_param(phys, ulong, 0444);
MODULE_PARM_DESC(phys, "physical address of the flash");
static unsigned long size = 0x10000;
module_param(size, ulong, 0444);
MODULE_PARM_DESC(size, "size of the flash in bytes");
static int bankwidth = 1;
module_param(bankwidth, int, 0444);
MODULE_PARM_DESC(bankwidth, "width of the flash bus in bytes (1, 2 or 4)");

static struct map_info nor_map = {.name = "nor_map", .bankwidth = 1};
static struct mtd_info *nor_mtd;
static struct mtd_partition nor_parts[] = {
	{.name = "bdinfo", .offset = 0, .size = MTDPART_SIZ_FULL},
};

static int __init nor_map_init(void)
{
	int ret;

	if (!phys || !map_bankwidth_supported(bankwidth))
		return -EINVAL;
	nor_map.bankwidth = bankwidth;
	nor_map.phys = phys;
	nor_map.size = size;
	nor_map.virt = ioremap(phys, size);
	if (!nor_map.virt)
		return -ENOMEM;
	simple_map_init(&nor_map);
	nor_mtd = do_map_probe("cfi_probe", &nor_map);
	if (!nor_mtd) {
		iounmap(nor_map.virt);
		return -ENXIO;
	}
	nor_mtd->owner = THIS_MODULE;
	ret = mtd_device_register(nor_mtd, nor_parts, ARRAY_SIZE(nor_parts));
	if (ret) {
		map_destroy(nor_mtd);
		iounmap(nor_map.virt);
	}
	return ret;
}

static void __exit nor_map_exit(void)
{
	mtd_device_unregister(nor_mtd);
	map_destroy(nor_mtd);
	iounmap(nor_map.virt);
}

module_init(nor_map_init);
module_exit(nor_map_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("a CFI flash as MTD partition bdinfo");
