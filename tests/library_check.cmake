# Checks the built shared library as a caller's linker and loader see it:
# exactly the interface's names in the dynamic symbol table, DT_NEEDED for
# libc and libcrypto and at most the C library's dynamic loader (which
# provides __stack_chk_guard on some targets, e.g. ARM), no relocation that
# names one of its own exported functions (so that a program defining a
# function of the same name cannot take over the library's internal calls),
# its SONAME, and full RELRO.
# Run as: cmake -DLIBRARY=<path> -DPROGRAM=<an executable of the build>
#         [-DNM=<nm>] [-DREADELF=<readelf>] -DSANITIZED=<ON|OFF> -P library_check.cmake
# PROGRAM names the target's dynamic loader (its program interpreter).
cmake_policy(VERSION 3.20)
foreach(tool NM READELF)
  string(TOLOWER "${tool}" default)
  if(NOT ${tool})
    set(${tool} "${default}")
  endif()
endforeach()
set(expected
  NEW_RSA_PUB RSA_PUB RSA_SIGN_PUB base64_decode base64_encode bdinfo_check bdinfo_check_dbg
  bdinfo_check_uuid bdinfo_dec bdinfo_get_value bdinfo_list_entry bdinfo_ori bdinfo_signature
  bdinfo_version bin2hex hex2bin hmac_sha256 macstr_to_hex mtd_fopen parse_info_get
  parse_info_get_n parse_info_list_count rsa_decrypt rsa_encrypt rsa_private_key rsa_pub_key)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported)
set(functions)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  # AddressSanitizer adds an ODR indicator per exported data object.
  if(SANITIZED AND name MATCHES "^__odr_asan\\.")
    continue()
  endif()
  list(APPEND exported "${name}")
  if(line MATCHES " [TtWi] [^ ]+$")
    list(APPEND functions "${name}")
  endif()
endforeach()
list(SORT exported)
set(sorted_expected ${expected})
list(SORT sorted_expected)
if(NOT exported STREQUAL sorted_expected)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${sorted_expected})
  set(missing ${sorted_expected})
  list(REMOVE_ITEM missing ${exported})
  message(FATAL_ERROR "exported symbols differ from the interface\n"
                      "  not in the interface: ${extra}\n  missing: ${missing}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/elf_needed.cmake)
bdinfo_elf_needed("${LIBRARY}" "${READELF}" needed no_loader)
set(dynamic "${BDINFO_ELF_DYNAMIC}")

# The target's dynamic loader, as an executable of the same build names it.
set(loader "")
if(PROGRAM)
  bdinfo_elf_needed("${PROGRAM}" "${READELF}" program_needed loader)
  if(NOT loader)
    message(FATAL_ERROR "no program interpreter in ${PROGRAM}")
  endif()
endif()
if(NOT SANITIZED)
  set(seen_libc 0)
  set(seen_crypto 0)
  foreach(lib IN LISTS needed)
    if(lib MATCHES "^libc\\.so\\.[0-9]+$")
      math(EXPR seen_libc "${seen_libc} + 1")
    elseif(lib MATCHES "^libcrypto\\.so\\.[0-9.]+$")
      math(EXPR seen_crypto "${seen_crypto} + 1")
    elseif(NOT (loader AND lib STREQUAL loader))
      message(FATAL_ERROR "the library needs ${lib}; it may need only libc, libcrypto and the "
                          "dynamic loader ${loader}")
    endif()
  endforeach()
  if(NOT seen_libc EQUAL 1 OR NOT seen_crypto EQUAL 1)
    message(FATAL_ERROR "the library needs ${needed}; expected libc and libcrypto once each")
  endif()
endif()

# Internal calls never go through a relocation against an exported name: a
# JUMP_SLOT, GLOB_DAT or absolute relocation naming one of the library's
# own functions could be bound to a function of that name in the program.
execute_process(COMMAND "${READELF}" -r -W "${LIBRARY}" OUTPUT_VARIABLE relocations
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -r failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" relocation_lines "${relocations}")
set(self_bound)
foreach(line IN LISTS relocation_lines)
  # Offset Info Type Sym.Value Sym.Name[@version] [+ Addend]
  if(line MATCHES "^ *[0-9a-fA-F]+ +[0-9a-fA-F]+ +([A-Za-z0-9_]+) +[0-9a-fA-F]+ +([^ @]+)")
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(name IN_LIST functions)
      list(APPEND self_bound "${name} (${type})")
    endif()
  endif()
endforeach()
if(self_bound)
  list(REMOVE_DUPLICATES self_bound)
  string(REPLACE ";" ", " self_bound "${self_bound}")
  message(FATAL_ERROR "relocations name the library's own exported functions: ${self_bound}")
endif()

if(NOT dynamic MATCHES "Library soname: \\[libbdinfo\\.so\\.1\\]")
  message(FATAL_ERROR "the SONAME is not libbdinfo.so.1")
endif()
if(NOT dynamic MATCHES "GNU_RELRO" OR NOT dynamic MATCHES "BIND_NOW")
  message(FATAL_ERROR "the library is not linked with full RELRO")
endif()
message(STATUS "exports: ${exported}")
message(STATUS "needs: ${needed}")
