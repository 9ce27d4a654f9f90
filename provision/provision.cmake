# Provisioning: the three public keys, the three passphrases and the debug
# token suffix reach the library through a source generated in the build
# tree. With -DBDINFO_PROVISION_DIR=DIR they are taken from DIR; without it a
# fresh development set (with its private keys) is made in the build tree.
#
# DIR holds the SETTING files of the table provision/set.def (names, forms,
# lengths), which the factory's key generation and key loading read too. A
# passphrase or suffix file may end with one newline that is not part of the
# value. No value is ever printed.

# The table, row by row: _bdinfo_set_files lists the names, and
# _bdinfo_set_<name>_<column> holds each column of a row.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/set.def" _bdinfo_set_rows REGEX "^BDINFO_SET_FILE\\(")
set(_bdinfo_set_files "")
foreach(row IN LISTS _bdinfo_set_rows)
  if(NOT row MATCHES
     "^BDINFO_SET_FILE\\(\"([^\"]+)\", ([A-Z]+), ([A-Z0-9_]+), ([0-9]+), ([0-9]+), ([0-7]+), \"([^\"]*)\"\\)$")
    message(FATAL_ERROR "provisioning: a row of provision/set.def out of the table's form: ${row}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  list(APPEND _bdinfo_set_files "${name}")
  set(_bdinfo_set_${name}_role ${CMAKE_MATCH_2})
  set(_bdinfo_set_${name}_form ${CMAKE_MATCH_3})
  set(_bdinfo_set_${name}_length ${CMAKE_MATCH_4})
  set(_bdinfo_set_${name}_bits ${CMAKE_MATCH_5})
  set(_bdinfo_set_${name}_private_half "${CMAKE_MATCH_7}")
endforeach()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_CURRENT_LIST_DIR}/set.def")

set(BDINFO_PROVISION_DIR "" CACHE PATH
    "Directory with the production provisioning settings (empty: development set)")
# A development set (made in the build tree, or a given directory that keeps
# its private keys beside the settings) is allowed in a Debug build, or in any
# build with ON; OFF refuses it in every build (the recipes under packaging/
# pass OFF unless their own development setting is on). Release,
# RelWithDebInfo (the default), MinSizeRel, None and multi-configuration
# builds refuse it unless ON: a package must never carry one by accident.
set(BDINFO_DEVELOPMENT_KEYS "" CACHE STRING
    "ON: this build may carry a development provisioning set; OFF: never; empty: in Debug builds only")
set_property(CACHE BDINFO_DEVELOPMENT_KEYS PROPERTY STRINGS "" ON OFF)

find_program(BDINFO_OPENSSL_TOOL openssl)

function(_bdinfo_openssl)
  execute_process(COMMAND "${BDINFO_OPENSSL_TOOL}" ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "provisioning: openssl ${ARGV0} failed: ${err}")
  endif()
endfunction()

# Makes a development set in DIR, keeping one that is already there so that
# images made earlier stay readable after a reconfigure. A native build makes
# it with the factory's key generation (bdinfo-image keygen, compiled and run
# here since the image maker itself is built only after configure); a cross
# build, which cannot run what it compiles, with the openssl command. Both
# leave the private keys beside the settings, where the suites and the demo
# take them.
function(_bdinfo_make_development_set dir)
  if(EXISTS "${dir}/dbg_suffix")
    return()
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    # The factory's key generation, its file writing, the set's table and
    # the format steps it takes (cmake/library.cmake).
    set(_bdinfo_devset_sources provision/devset.cpp tools/image/keygen.cpp tools/image/files.cpp
        tools/image/provision_set.cpp)
    foreach(source IN LISTS BDINFO_FORMAT_SOURCES BDINFO_CODEC_SOURCES)
      list(APPEND _bdinfo_devset_sources src/${source})
    endforeach()
    list(TRANSFORM _bdinfo_devset_sources PREPEND "${CMAKE_SOURCE_DIR}/")
    try_run(run_result compile_result "${CMAKE_BINARY_DIR}/provision-devset"
            SOURCES ${_bdinfo_devset_sources}
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_SOURCE_DIR}/tools/image;${CMAKE_SOURCE_DIR}/provision;${CMAKE_SOURCE_DIR}/src;${CMAKE_SOURCE_DIR}/include"
            COMPILE_DEFINITIONS -D${BDINFO_OPENSSL_API}
            LINK_LIBRARIES OpenSSL::Crypto
            COMPILE_OUTPUT_VARIABLE compile_output
            RUN_OUTPUT_VARIABLE run_output
            ARGS "${dir}")
    if(NOT compile_result)
      message(FATAL_ERROR "provisioning: the key generation does not compile:\n${compile_output}")
    endif()
    if(NOT run_result EQUAL 0)
      message(FATAL_ERROR "provisioning: making the development set failed: ${run_output}")
    endif()
    return()
  endif()
  if(NOT BDINFO_OPENSSL_TOOL)
    message(FATAL_ERROR "provisioning: the openssl command is needed to make "
                        "a development set (or pass -DBDINFO_PROVISION_DIR)")
  endif()
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(alnum "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
  # Printable values take blanks, quotes and backslashes too, so that the
  # generated source proves it needs no quoting; a fixed last character (a
  # backslash, then a quote) keeps a trailing blank out of the files.
  set(printable "${alnum} \"\\'!#$%&()*+,-./:;<=>?@[]^_`{|}~")
  set(last "\\")
  foreach(name IN LISTS _bdinfo_set_files)
    if(NOT _bdinfo_set_${name}_role STREQUAL "SETTING")
      continue()
    endif()
    set(form ${_bdinfo_set_${name}_form})
    set(length ${_bdinfo_set_${name}_length})
    if(form MATCHES "_PUBLIC$")
      set(private "${dir}/${_bdinfo_set_${name}_private_half}")
      _bdinfo_openssl(genrsa -out "${private}" ${_bdinfo_set_${name}_bits})
      if(form STREQUAL "PKCS1_PUBLIC")
        _bdinfo_openssl(rsa -in "${private}" -RSAPublicKey_out -out "${dir}/${name}")
      else()
        _bdinfo_openssl(rsa -in "${private}" -pubout -out "${dir}/${name}")
      endif()
    elseif(form STREQUAL "ALNUM")
      string(RANDOM LENGTH ${length} ALPHABET "${alnum}" value)
      file(WRITE "${dir}/${name}" "${value}\n")
    else()
      math(EXPR random_length "${length} - 1")
      string(RANDOM LENGTH ${random_length} ALPHABET "${printable}" value)
      file(WRITE "${dir}/${name}" "${value}${last}\n")
      set(last "\"")
    endif()
  endforeach()
endfunction()

# Reads the setting file NAME of DIR into OUT as a list of C byte literals,
# after checking its length and form.
function(_bdinfo_read_setting dir name length form out)
  set(path "${dir}/${name}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "provisioning: ${path} is missing")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  if(form STREQUAL "pem")
    set(want ${length})
  else()
    # One final newline is not part of the value.
    math(EXPR with_newline "${length} + 1")
    if(size EQUAL with_newline AND hex MATCHES "0a$")
      math(EXPR cut "${length} * 2")
      string(SUBSTRING "${hex}" 0 ${cut} hex)
      set(size ${length})
    endif()
    set(want ${length})
  endif()
  if(NOT size EQUAL want)
    message(FATAL_ERROR "provisioning: ${path} must hold ${want} characters "
                        "(it holds ${size})")
  endif()
  # Check the form on the bytes, so that no value is ever expanded as text.
  string(REGEX MATCHALL ".." bytes "${hex}")
  foreach(b IN LISTS bytes)
    math(EXPR v "0x${b}")
    if(form STREQUAL "alnum")
      if(NOT ((v GREATER_EQUAL 48 AND v LESS_EQUAL 57) OR
              (v GREATER_EQUAL 65 AND v LESS_EQUAL 90) OR
              (v GREATER_EQUAL 97 AND v LESS_EQUAL 122)))
        message(FATAL_ERROR "provisioning: ${path} must hold ASCII letters and digits only")
      endif()
    elseif(form STREQUAL "printable")
      if(v LESS 32 OR v GREATER 126)
        message(FATAL_ERROR "provisioning: ${path} must hold printable ASCII characters only")
      endif()
    endif()
  endforeach()
  string(REGEX REPLACE "(..)" "0x\\1," literals "${hex}")
  set(${out} "${literals}" PARENT_SCOPE)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
endfunction()

function(_bdinfo_check_pem dir name begin bits pubin_flag)
  set(path "${dir}/${name}")
  file(STRINGS "${path}" first LIMIT_COUNT 1)
  if(NOT first STREQUAL "-----BEGIN ${begin}-----")
    message(FATAL_ERROR "provisioning: ${path} must be a \"${begin}\" PEM block")
  endif()
  if(BDINFO_OPENSSL_TOOL)
    execute_process(COMMAND "${BDINFO_OPENSSL_TOOL}" rsa ${pubin_flag} -in "${path}" -noout -text
                    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT text MATCHES "\\(${bits} bit\\)")
      message(FATAL_ERROR "provisioning: ${path} must hold an RSA-${bits} public key")
    endif()
  endif()
endfunction()

# Stops the configure, before anything is made, when a development set is
# not allowed in this build; WHAT says which set it would have been.
function(_bdinfo_allow_development_set what)
  if(BDINFO_DEVELOPMENT_KEYS STREQUAL "")
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
      return()
    endif()
  elseif(BDINFO_DEVELOPMENT_KEYS)
    return()
  endif()
  if(BDINFO_DEVELOPMENT_KEYS STREQUAL "")
    if(CMAKE_BUILD_TYPE)
      set(build "this ${CMAKE_BUILD_TYPE} build")
    else()
      set(build "this build (no single build type)")
    endif()
  else()
    set(build "this build (BDINFO_DEVELOPMENT_KEYS=${BDINFO_DEVELOPMENT_KEYS})")
  endif()
  message(FATAL_ERROR "bdinfo: ${build} would carry ${what}, whose keys and passphrases "
                      "are not the factory's. Give the production set with "
                      "-DBDINFO_PROVISION_DIR=DIR (made by bdinfo-image keygen --out DIR; the "
                      "private keys in DIR/factory-private/), or pass "
                      "-DBDINFO_DEVELOPMENT_KEYS=ON for a build meant for development only.")
endfunction()

if(BDINFO_PROVISION_DIR)
  set(BDINFO_SETTINGS_DIR "${BDINFO_PROVISION_DIR}")
  # A set that keeps its private keys beside the device's settings is a
  # development set (the one another build of this project made, say):
  # keygen keeps a production set's private keys in factory-private/.
  if(EXISTS "${BDINFO_PROVISION_DIR}/new_rsa_priv.pem" OR
     EXISTS "${BDINFO_PROVISION_DIR}/rsa_priv.pem")
    set(BDINFO_DEVELOPMENT_SET ON)
    _bdinfo_allow_development_set("the development set of BDINFO_PROVISION_DIR=${BDINFO_PROVISION_DIR} "
                                  "(its private keys lie beside its settings)")
  else()
    set(BDINFO_DEVELOPMENT_SET OFF)
  endif()
else()
  set(BDINFO_SETTINGS_DIR "${CMAKE_BINARY_DIR}/provision-dev")
  set(BDINFO_DEVELOPMENT_SET ON)
  _bdinfo_allow_development_set("a development set made in the build tree (no BDINFO_PROVISION_DIR given)")
  _bdinfo_make_development_set("${BDINFO_SETTINGS_DIR}")
  if(BDINFO_DEVELOPMENT_KEYS)
    message(STATUS "bdinfo: development set of keys and passphrases in ${BDINFO_SETTINGS_DIR} "
                   "(BDINFO_DEVELOPMENT_KEYS=ON): this build is for development only")
  else()
    message(WARNING "bdinfo: no BDINFO_PROVISION_DIR given; this Debug build carries a "
                    "development set of keys and passphrases made in "
                    "${BDINFO_SETTINGS_DIR} and is for development only.")
  endif()
endif()

# Every PEM block first, then every length and form.
foreach(name IN LISTS _bdinfo_set_files)
  if(_bdinfo_set_${name}_form STREQUAL "PKCS1_PUBLIC")
    _bdinfo_check_pem("${BDINFO_SETTINGS_DIR}" ${name} "RSA PUBLIC KEY"
                      ${_bdinfo_set_${name}_bits} -RSAPublicKey_in)
  elseif(_bdinfo_set_${name}_form STREQUAL "SPKI_PUBLIC")
    _bdinfo_check_pem("${BDINFO_SETTINGS_DIR}" ${name} "PUBLIC KEY"
                      ${_bdinfo_set_${name}_bits} -pubin)
  endif()
endforeach()
# Each setting's bytes as BDINFO_<NAME>_BYTES (rsa_pub.pem: BDINFO_RSA_PUB_BYTES).
foreach(name IN LISTS _bdinfo_set_files)
  if(NOT _bdinfo_set_${name}_role STREQUAL "SETTING")
    continue()
  endif()
  set(form ${_bdinfo_set_${name}_form})
  if(form MATCHES "_PUBLIC$")
    set(form pem)
  else()
    string(TOLOWER "${form}" form)
  endif()
  string(REGEX REPLACE "\\.pem$" "" variable "${name}")
  string(TOUPPER "BDINFO_${variable}_BYTES" variable)
  _bdinfo_read_setting("${BDINFO_SETTINGS_DIR}" ${name} ${_bdinfo_set_${name}_length} ${form}
                       ${variable})
endforeach()

set(BDINFO_SETTINGS_SOURCE "${CMAKE_BINARY_DIR}/generated/provision_settings.cpp")
configure_file("${CMAKE_SOURCE_DIR}/provision/settings.cpp.in" "${BDINFO_SETTINGS_SOURCE}" @ONLY)
file(CHMOD "${BDINFO_SETTINGS_SOURCE}" PERMISSIONS OWNER_READ OWNER_WRITE)
