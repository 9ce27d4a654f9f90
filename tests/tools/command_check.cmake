# Checks the built bdinfo command as the device's loader sees it: DT_NEEDED
# names libbdinfo and libc, and libcrypto and the C library's dynamic loader
# (which provides __stack_chk_guard on some targets, e.g. ARM) at most; no C++
# runtime (libstdc++, libgcc_s), which the device does not carry.
# Run as: cmake -DCOMMAND=<path> [-DREADELF=<readelf>] -DSANITIZED=<ON|OFF> -P command_check.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT READELF)
  set(READELF readelf)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../elf_needed.cmake)
bdinfo_elf_needed("${COMMAND}" "${READELF}" needed loader)
message(STATUS "needs: ${needed}")
foreach(lib libbdinfo.so.1 libc.so.6)
  if(NOT lib IN_LIST needed)
    message(FATAL_ERROR "the command does not need ${lib}: ${needed}")
  endif()
endforeach()
# The sanitizer runtimes come with their own dependencies.
if(NOT SANITIZED)
  foreach(lib IN LISTS needed)
    if(NOT lib MATCHES "^lib(c\\.so\\.6|crypto\\.so\\.[0-9.]+|bdinfo\\.so\\.1)$"
       AND NOT lib STREQUAL loader)
      message(FATAL_ERROR "the command needs ${lib}; it may need only libc, libcrypto, "
                          "libbdinfo and the dynamic loader")
    endif()
  endforeach()
endif()
