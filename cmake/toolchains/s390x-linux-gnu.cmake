# Cross-compiling for 64-bit IBM Z Linux, a big-endian target, with Debian's
# cross compilers and multiarch libraries (packages g++-s390x-linux-gnu,
# libssl-dev:s390x; for the suites also libgtest-dev:s390x, libgmock-dev:s390x
# and qemu-user-static):
#
#   cmake -S . -B build-s390x --toolchain cmake/toolchains/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(BDINFO_TARGET_TRIPLE s390x-linux-gnu)
set(BDINFO_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
