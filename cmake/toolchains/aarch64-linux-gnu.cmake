# Cross-compiling for 64-bit Arm Linux with Debian's cross compilers and
# multiarch libraries (packages g++-aarch64-linux-gnu, libssl-dev:arm64; for
# the suites also libgtest-dev:arm64, libgmock-dev:arm64 and qemu-user-static):
#
#   cmake -S . -B build-arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
#
# A toolchain file of a Yocto SDK or of Buildroot (output/host/share/buildroot/
# toolchainfile.cmake) takes the place of this one unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BDINFO_TARGET_TRIPLE aarch64-linux-gnu)
set(BDINFO_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
