# Cross-compiling for 32-bit little-endian MIPS Linux (the malta board's
# 4Kc and the routers built around such cores) with Debian's cross compilers
# and multiarch libraries (packages g++-mipsel-linux-gnu, libssl-dev:mipsel;
# for the suites also libgtest-dev:mipsel, libgmock-dev:mipsel and
# qemu-user-static):
#
#   cmake -S . -B build-mipsel --toolchain cmake/toolchains/mipsel-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(BDINFO_TARGET_TRIPLE mipsel-linux-gnu)
set(BDINFO_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
