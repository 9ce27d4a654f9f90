# Cross-compiling for 32-bit Arm Linux (ARMv7, hard-float ABI) with Debian's
# cross compilers and multiarch libraries (packages g++-arm-linux-gnueabihf,
# libssl-dev:armhf; for the suites also libgtest-dev:armhf, libgmock-dev:armhf
# and qemu-user-static):
#
#   cmake -S . -B build-armhf --toolchain cmake/toolchains/arm-linux-gnueabihf.cmake
#
# Embedded build systems build 32-bit targets with large-file support (and
# 64-bit time on newer releases); the same here:
#
#   CFLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" CXXFLAGS="$CFLAGS" cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BDINFO_TARGET_TRIPLE arm-linux-gnueabihf)
set(BDINFO_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
