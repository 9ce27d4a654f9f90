# The installed package as a consumer meets it: installs the build into a
# staging prefix, builds a C11 program against it twice (through pkg-config
# and through find_package(bdinfo)), and runs both, and the installed bdinfo
# command, on an image made with the installed bdinfo-image.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=<tests/tools> -DKEYS_DIR=...
#       -DLIBDIR=... -DBINDIR=... -DINCLUDEDIR=... -DMANDIR=... -DSYSCONFDIR=... -DUNITDIR=...
#       -DC_COMPILER=... -DGENERATOR=...
#       [-DMAKE_PROGRAM=...] [-DSANITIZED=ON] [-DREADELF=...] [-DEMULATOR=a|b|...]
#       [-DSYSROOT=...] [-DLOADER_DIRS=a|b|...] [-DRPATH=0|1] -P install_test.cmake
# LOADER_DIRS are the directories the target's loader searches by itself
# (BDINFO_LOADER_DIRS), RPATH whether the build gives the command a run path.
# EMULATOR is the build's CMAKE_CROSSCOMPILING_EMULATOR with "|" between its
# words; the target's programs and loader run through it.

foreach(name BUILD_DIR WORK_DIR SOURCE_DIR KEYS_DIR LIBDIR BINDIR INCLUDEDIR MANDIR SYSCONFDIR
        UNITDIR C_COMPILER GENERATOR)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "install_test: ${name} is not set")
  endif()
endforeach()

if(NOT READELF)
  set(READELF readelf)
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")

set(prefix "${WORK_DIR}/prefix")
set(libdir "${prefix}/${LIBDIR}")
set(bindir "${prefix}/${BINDIR}")
set(run_dir "${WORK_DIR}/run")
set(flags -std=c11 -pedantic -Wall -Wextra -Werror)
set(consumer_flags "")
if(SANITIZED)
  set(consumer_flags -fsanitize=address,undefined)
endif()

# Runs a command with a clean library path; fails the test on a non-zero exit.
function(run what)
  cmake_parse_arguments(R "" "OUTPUT;WORKING_DIRECTORY" "COMMAND;ENV" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY "${WORK_DIR}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=PKG_CONFIG_PATH
                          ${R_ENV} ${R_COMMAND}
                  WORKING_DIRECTORY "${R_WORKING_DIRECTORY}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install_test: ${what} failed (${rc}):\n${out}${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# Fails unless `program`, run with `env`, loads libbdinfo from the staging
# prefix (and so not from the build tree or the system). The dependencies
# are listed by the target's own dynamic loader (the program's interpreter,
# run with --list, through the emulator when cross compiling): the host's
# ldd cannot read a foreign executable.
function(expect_installed_library program)
  execute_process(COMMAND "${READELF}" -l -W "${program}" OUTPUT_VARIABLE headers
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT headers MATCHES "program interpreter: ([^]\n]+)\\]")
    message(FATAL_ERROR "install_test: no program interpreter in ${program}")
  endif()
  set(loader "${CMAKE_MATCH_1}")
  if(SYSROOT AND EXISTS "${SYSROOT}${loader}")
    set(loader "${SYSROOT}${loader}")
  endif()
  run("${loader} --list ${program}" COMMAND ${emulator} "${loader}" --list "${program}" ENV ${ARGN}
      OUTPUT listing)
  set(loaded "")
  if(listing MATCHES "libbdinfo\\.so\\.1 => ([^ \t\n]+)")
    file(REAL_PATH "${CMAKE_MATCH_1}" loaded)
  endif()
  file(REAL_PATH "${libdir}/libbdinfo.so.1" installed)
  if(NOT loaded STREQUAL installed)
    message(FATAL_ERROR "install_test: ${program} does not load ${libdir}/libbdinfo.so.1:\n"
                        "${listing}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}" "${run_dir}")

# The run path of `program` (readelf's RUNPATH or RPATH), or "".
function(run_path_of program out)
  execute_process(COMMAND "${READELF}" -d -W "${program}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install_test: readelf -d failed on ${program}")
  endif()
  set(path "")
  if(dynamic MATCHES "\\((RUNPATH|RPATH)\\)[^[]*\\[([^]]*)\\]")
    set(path "${CMAKE_MATCH_2}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# 1. Install, and check what landed where.
run("cmake --install" COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
# The command finds the library of a staging prefix by its run path; staged
# for /usr, it has none where the loader searches /usr/<libdir> by itself.
if(RPATH)
  run_path_of("${bindir}/bdinfo" staged_path)
  if(NOT staged_path MATCHES "^\\$ORIGIN/")
    message(FATAL_ERROR "install_test: the staged bdinfo has the run path '${staged_path}'")
  endif()
  set(usr_root "${WORK_DIR}/usr-root")
  run("cmake --install --prefix /usr" COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${usr_root}"
      "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr --component Runtime)
  set(usr_libdir "${LIBDIR}")
  if(NOT IS_ABSOLUTE "${usr_libdir}")
    set(usr_libdir "/usr/${usr_libdir}")
  endif()
  set(usr_bindir "${BINDIR}")
  if(NOT IS_ABSOLUTE "${usr_bindir}")
    set(usr_bindir "/usr/${usr_bindir}")
  endif()
  string(REPLACE "|" ";" loader_dirs "${LOADER_DIRS}")
  list(FIND loader_dirs "${usr_libdir}" searched)
  run_path_of("${usr_root}${usr_bindir}/bdinfo" usr_path)
  if(searched EQUAL -1 AND NOT usr_path MATCHES "^\\$ORIGIN/")
    message(FATAL_ERROR "install_test: bdinfo for /usr has the run path '${usr_path}', though "
                        "the loader does not search ${usr_libdir} by itself")
  elseif(NOT searched EQUAL -1 AND NOT usr_path STREQUAL "")
    message(FATAL_ERROR "install_test: bdinfo for /usr has the run path '${usr_path}', though "
                        "the loader searches ${usr_libdir} by itself")
  endif()
endif()
foreach(file "${libdir}/libbdinfo.so.1" "${libdir}/libbdinfo.so" "${prefix}/${INCLUDEDIR}/bdinfo.h"
        "${bindir}/bdinfo" "${bindir}/bdinfo-image" "${libdir}/pkgconfig/bdinfo.pc"
        "${libdir}/cmake/bdinfo/bdinfoConfig.cmake"
        "${libdir}/cmake/bdinfo/bdinfoConfigVersion.cmake" "${prefix}/${MANDIR}/man1/bdinfo.1"
        "${prefix}/${MANDIR}/man1/bdinfo-image.1" "${prefix}/${MANDIR}/man3/libbdinfo.3")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "install_test: ${file} was not installed")
  endif()
endforeach()
# The SONAME links: libbdinfo.so -> libbdinfo.so.1 -> the versioned file.
foreach(link libbdinfo.so libbdinfo.so.1)
  if(NOT IS_SYMLINK "${libdir}/${link}")
    message(FATAL_ERROR "install_test: ${libdir}/${link} is not a link")
  endif()
endforeach()
file(READ_SYMLINK "${libdir}/libbdinfo.so" target)
if(NOT target STREQUAL "libbdinfo.so.1")
  message(FATAL_ERROR "install_test: libbdinfo.so points to ${target}")
endif()
file(GLOB headers RELATIVE "${prefix}/${INCLUDEDIR}" "${prefix}/${INCLUDEDIR}/*")
if(NOT headers STREQUAL "bdinfo.h")
  message(FATAL_ERROR "install_test: the include directory holds ${headers}, not bdinfo.h alone")
endif()

# The boot check is an optional component: not in a plain install, then
# installed on request, naming the installed command.
file(GLOB_RECURSE boot_files "${prefix}/*bdinfo-check*")
if(boot_files)
  message(FATAL_ERROR "install_test: a plain install holds the boot check: ${boot_files}")
endif()
run("cmake --install --component Boot"
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component Boot)
set(init_script "${prefix}/${SYSCONFDIR}/init.d/S05bdinfo-check")
set(unit "${prefix}/${UNITDIR}/bdinfo-check.service")
foreach(file "${init_script}" "${unit}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "install_test: ${file} was not installed")
  endif()
  file(READ "${file}" text)
  if(NOT text MATCHES "${bindir}/bdinfo")
    message(FATAL_ERROR "install_test: ${file} does not run ${bindir}/bdinfo")
  endif()
endforeach()
run("sh -n on the init script" COMMAND sh -n "${init_script}")
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  run("systemd-analyze verify" COMMAND "${SYSTEMD_ANALYZE}" verify --man=no "${unit}")
endif()

# 2. Build the consumer through pkg-config.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "install_test: no pkg-config")
endif()
run("pkg-config" COMMAND "${PKG_CONFIG}" --cflags --libs bdinfo
    ENV "PKG_CONFIG_PATH=${libdir}/pkgconfig" OUTPUT pc_flags)
string(STRIP "${pc_flags}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("the pkg-config build"
    COMMAND "${C_COMPILER}" ${flags} ${consumer_flags} "${SOURCE_DIR}/consumer/consumer.c"
            ${pc_flags} -o "${WORK_DIR}/consumer-pkg-config")

# 3. Build it through find_package(bdinfo).
set(make_program "")
if(MAKE_PROGRAM)
  set(make_program "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
run("configuring the find_package build"
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/consumer" -B "${WORK_DIR}/consumer-build"
            -G "${GENERATOR}" ${make_program} "-DCMAKE_C_COMPILER=${C_COMPILER}"
            "-DCMAKE_PREFIX_PATH=${prefix}" "-DCONSUMER_FLAGS=${consumer_flags}")
run("the find_package build" COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/consumer-build")

# 4. Run both, and the installed command, against an image of the installed
# factory tool.
if(NOT EXISTS "${KEYS_DIR}/new_rsa_priv.pem" AND
   NOT EXISTS "${KEYS_DIR}/factory-private/new_rsa_priv.pem")
  message("SKIPPED: the provisioning set has no private keys to make an image")
  return()
endif()
file(WRITE "${WORK_DIR}/records.txt" "mac = 00:11:22:33:44:55\nserial = 42\n")
run("bdinfo-image create"
    COMMAND ${emulator} "${bindir}/bdinfo-image" create --version 2 --records "${WORK_DIR}/records.txt"
            --keys "${KEYS_DIR}" --mac 00:11:22:33:44:55 -o "${run_dir}/bdinfo")

set(expected "version 2, mac 00:11:22:33:44:55\n")
run("the pkg-config consumer" COMMAND ${emulator} "${WORK_DIR}/consumer-pkg-config"
    ENV "LD_LIBRARY_PATH=${libdir}" WORKING_DIRECTORY "${run_dir}" OUTPUT out)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "install_test: the pkg-config consumer printed:\n${out}")
endif()
expect_installed_library("${WORK_DIR}/consumer-pkg-config" "LD_LIBRARY_PATH=${libdir}")

run("the find_package consumer" COMMAND ${emulator} "${WORK_DIR}/consumer-build/consumer"
    WORKING_DIRECTORY "${run_dir}" OUTPUT out)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "install_test: the find_package consumer printed:\n${out}")
endif()
expect_installed_library("${WORK_DIR}/consumer-build/consumer")

# The installed command finds the installed library by itself.
run("the installed bdinfo" COMMAND ${emulator} "${bindir}/bdinfo" get serial
    WORKING_DIRECTORY "${run_dir}" OUTPUT out)
if(NOT out STREQUAL "42\n")
  message(FATAL_ERROR "install_test: the installed bdinfo printed:\n${out}")
endif()
expect_installed_library("${bindir}/bdinfo")
message("install_test: installed, built twice and run from ${prefix}")
