# Cross-compiling for 64-bit Arm Linux with Debian's cross compilers and
# multiarch libraries (packages gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu
# and libssl-dev:arm64):
#
#   cmake -S . -B build-arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake \
#         -DBUILD_TESTING=OFF
#
# A toolchain file of a Yocto SDK or of Buildroot (output/host/share/buildroot/
# toolchainfile.cmake) takes the place of this one unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Programs (the openssl command of the provisioning step) come from the build
# machine; libraries and headers from the target's multiarch directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (which FindOpenSSL asks first) reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
