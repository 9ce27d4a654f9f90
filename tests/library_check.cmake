# Checks the built shared library as a caller's linker and loader see it:
# exactly the interface's names in the dynamic symbol table, DT_NEEDED for
# libcrypto and libc only, its SONAME, and full RELRO.
# Run as: cmake -DLIBRARY=<path> -DSANITIZED=<ON|OFF> -P library_check.cmake
set(expected
  NEW_RSA_PUB RSA_PUB RSA_SIGN_PUB base64_decode base64_encode bdinfo_check bdinfo_check_dbg
  bdinfo_check_uuid bdinfo_dec bdinfo_get_value bdinfo_list_entry bdinfo_ori bdinfo_signature
  bdinfo_version bin2hex hex2bin hmac_sha256 macstr_to_hex mtd_fopen parse_info_get
  parse_info_get_n parse_info_list_count rsa_decrypt rsa_encrypt rsa_private_key rsa_pub_key)

execute_process(COMMAND nm -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  # AddressSanitizer adds an ODR indicator per exported data object.
  if(SANITIZED AND name MATCHES "^__odr_asan\\.")
    continue()
  endif()
  list(APPEND exported "${name}")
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

execute_process(COMMAND readelf -d -l -W "${LIBRARY}" OUTPUT_VARIABLE dynamic)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" needed_lines "${dynamic}")
set(needed)
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\].*" "\\1" lib "${line}")
  list(APPEND needed "${lib}")
endforeach()
foreach(lib IN LISTS needed)
  if(NOT lib MATCHES "^lib(c|crypto)\\.so" AND NOT SANITIZED)
    message(FATAL_ERROR "the library needs ${lib}; it may need only libc and libcrypto")
  endif()
endforeach()
if(NOT SANITIZED)
  list(LENGTH needed count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "the library needs ${needed}; expected libc and libcrypto")
  endif()
endif()
if(NOT dynamic MATCHES "Library soname: \\[libbdinfo\\.so\\.1\\]")
  message(FATAL_ERROR "the SONAME is not libbdinfo.so.1")
endif()
if(NOT dynamic MATCHES "GNU_RELRO" OR NOT dynamic MATCHES "BIND_NOW")
  message(FATAL_ERROR "the library is not linked with full RELRO")
endif()
message(STATUS "exports: ${exported}")
message(STATUS "needs: ${needed}")
