# Installation and packaging: the library with its SONAME links, the public
# header, the bdinfo and bdinfo-image commands, the pkg-config file bdinfo.pc
# and the CMake package bdinfo (imported target bdinfo::bdinfo).
#
# Components, for build systems that split packages:
#   Runtime      the library (libbdinfo.so.1 and its versioned file), the
#                bdinfo command and bdinfo(1)
#   Development  the libbdinfo.so link, bdinfo.h, bdinfo.pc, the CMake package
#                and libbdinfo(3)
#   Factory      the bdinfo-image command, which makes images from private
#                keys and has no place on a device, and bdinfo-image(1)
#   Boot         the boot check's init script and systemd unit
#                (tools/boot); not part of a plain install unless
#                BDINFO_BOOT_CHECK names what to install
# Factory is there only with BDINFO_FACTORY_TOOL=ON.
# Nothing here runs a program of the build, so it holds for cross builds too.
#
# Destinations: relative to the prefix (so that cmake --install --prefix DIR
# moves them) where GNUInstallDirs puts them under the prefix, else its full,
# absolute path: with the prefix /usr the configuration directory is /etc
# (CMAKE_INSTALL_FULL_SYSCONFDIR), not /usr/etc. DESTDIR applies to both.
include(CMakePackageConfigHelpers)

# bdinfo_install_destination(OUT DIR): the destination of GNUInstallDirs'
# directory DIR (SYSCONFDIR, LIBDIR, ...), as above.
function(bdinfo_install_destination out dir)
  if(CMAKE_INSTALL_FULL_${dir} STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
    set(${out} "${CMAKE_INSTALL_${dir}}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_FULL_${dir}}" PARENT_SCOPE)
  endif()
endfunction()

set(BDINFO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/bdinfo")

# The installed bdinfo command finds the library relative to itself, so that
# a staged or relocated prefix works; -DCMAKE_SKIP_INSTALL_RPATH=ON drops
# this where the library goes to a directory the loader searches anyway.
file(RELATIVE_PATH _bdinfo_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_LIBDIR}")
set_target_properties(bdinfo_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_bdinfo_bin_to_lib}")

install(TARGETS bdinfo EXPORT bdinfoTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
          NAMELINK_COMPONENT Development
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development)
install(TARGETS bdinfo_cli RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
# Where the library goes to one of BDINFO_LOADER_DIRS (CMakeLists.txt),
# which the dynamic loader searches by itself (the prefix of the install,
# --prefix included, decides), the command keeps no run path: any search
# path makes the loader probe its capability subdirectories
# (glibc-hwcaps/..., tls/..., about twenty system calls a run) and try
# libcrypto and libc there first.
if(NOT CMAKE_SKIP_RPATH AND NOT CMAKE_SKIP_INSTALL_RPATH)
  install(CODE "
    set(BDINFO_LOADER_DIRS [[${BDINFO_LOADER_DIRS}]])
    set(BDINFO_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
    set(BDINFO_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
    set(BDINFO_COMMAND [[$<TARGET_FILE_NAME:bdinfo_cli>]])
  " COMPONENT Runtime)
  install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/command_run_path.cmake" COMPONENT Runtime)
endif()
if(BDINFO_FACTORY_TOOL)
  install(TARGETS bdinfo-image RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Factory)
endif()

install(EXPORT bdinfoTargets NAMESPACE bdinfo:: FILE bdinfoTargets.cmake
        DESTINATION "${BDINFO_INSTALL_CMAKEDIR}" COMPONENT Development)
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/bdinfoConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/bdinfoConfig.cmake"
  INSTALL_DESTINATION "${BDINFO_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/bdinfoConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/bdinfoConfig.cmake"
              "${PROJECT_BINARY_DIR}/bdinfoConfigVersion.cmake"
        DESTINATION "${BDINFO_INSTALL_CMAKEDIR}" COMPONENT Development)

# bdinfo.pc is written when installing, so that its prefix is the one of the
# install (cmake --install --prefix DIR) rather than the one configured.
foreach(_bdinfo_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_bdinfo_dir}}")
    set(_bdinfo_pc_${_bdinfo_dir} "${CMAKE_INSTALL_${_bdinfo_dir}}")
  else()
    set(_bdinfo_pc_${_bdinfo_dir} "\${prefix}/${CMAKE_INSTALL_${_bdinfo_dir}}")
  endif()
endforeach()
install(CODE "
  set(BDINFO_PC_LIBDIR [[${_bdinfo_pc_LIBDIR}]])
  set(BDINFO_PC_INCLUDEDIR [[${_bdinfo_pc_INCLUDEDIR}]])
  set(BDINFO_PC_VERSION [[${PROJECT_VERSION}]])
  set(BDINFO_PC_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  configure_file([[${PROJECT_SOURCE_DIR}/cmake/bdinfo.pc.in]]
                 [[${PROJECT_BINARY_DIR}/bdinfo.pc]] @ONLY)
" COMPONENT Development)
install(FILES "${PROJECT_BINARY_DIR}/bdinfo.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)

# Manual pages, each with the component of what it describes.
install(FILES "${PROJECT_SOURCE_DIR}/doc/man/bdinfo.1"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Runtime)
if(BDINFO_FACTORY_TOOL)
  install(FILES "${PROJECT_SOURCE_DIR}/doc/man/bdinfo-image.1"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Factory)
endif()
install(FILES "${PROJECT_SOURCE_DIR}/doc/man/libbdinfo.3"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man3" COMPONENT Development)

if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(_bdinfo_command "${CMAKE_INSTALL_BINDIR}/bdinfo")
else()
  set(_bdinfo_command "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/bdinfo")
endif()
# The boot check: with BDINFO_BOOT_CHECK=OFF both files on request only
# (--component Boot), else the chosen ones in a plain install.
if(BDINFO_BOOT_CHECK STREQUAL "OFF")
  set(_bdinfo_boot_exclude EXCLUDE_FROM_ALL)
else()
  set(_bdinfo_boot_exclude "")
endif()
install(CODE "
  set(BDINFO_COMMAND \"${_bdinfo_command}\")
  configure_file([[${PROJECT_SOURCE_DIR}/tools/boot/bdinfo-check.init.in]]
                 [[${PROJECT_BINARY_DIR}/tools/boot/install/S05bdinfo-check]] @ONLY)
  configure_file([[${PROJECT_SOURCE_DIR}/tools/boot/bdinfo-check.service.in]]
                 [[${PROJECT_BINARY_DIR}/tools/boot/install/bdinfo-check.service]] @ONLY)
" COMPONENT Boot ${_bdinfo_boot_exclude})
bdinfo_install_destination(_bdinfo_sysconfdir SYSCONFDIR)
if(BDINFO_BOOT_CHECK MATCHES "^(OFF|sysv|all)$")
  install(PROGRAMS "${PROJECT_BINARY_DIR}/tools/boot/install/S05bdinfo-check"
          DESTINATION "${_bdinfo_sysconfdir}/init.d" COMPONENT Boot ${_bdinfo_boot_exclude})
endif()
if(BDINFO_BOOT_CHECK MATCHES "^(OFF|systemd|all)$")
  install(FILES "${PROJECT_BINARY_DIR}/tools/boot/install/bdinfo-check.service"
          DESTINATION "${BDINFO_SYSTEMD_UNIT_DIR}" COMPONENT Boot ${_bdinfo_boot_exclude})
endif()
