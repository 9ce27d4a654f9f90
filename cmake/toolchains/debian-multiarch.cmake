# What the toolchain files of this directory share: Debian's cross compilers
# for BDINFO_TARGET_TRIPLE, the target's libraries and headers from its
# multiarch directories, and qemu-user (BDINFO_QEMU) as the emulator through
# which CTest runs the suites.
set(CMAKE_C_COMPILER ${BDINFO_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BDINFO_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${BDINFO_TARGET_TRIPLE})
# Programs (the openssl command of the provisioning step) come from the build
# machine; libraries and headers from the target's multiarch directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (which FindOpenSSL asks first) reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${BDINFO_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig")

# The static build of qemu-user also runs inside the suites' sandbox, and
# through binfmt_misc the programs that the suites spawn.
find_program(BDINFO_QEMU_PROGRAM NAMES ${BDINFO_QEMU}-static ${BDINFO_QEMU})
if(BDINFO_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BDINFO_QEMU_PROGRAM})
endif()
