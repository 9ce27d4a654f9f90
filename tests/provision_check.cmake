# Configure refuses provisioning settings of the wrong form or length and
# names the offending file. Each case copies the build's public settings,
# spoils one file and configures the project against it.
# Run as: cmake -DSOURCE=<dir> -DSETTINGS=<dir> -DWORK=<dir> -P provision_check.cmake
set(files rsa_pub.pem new_rsa_pub.pem rsa_sign_pub.pem key_passphrase iv_passphrase
          des_passphrase dbg_suffix)

# configure_with(<case> <file> <content or REMOVE or SWAP:<other file>> <expected message or OK>)
function(configure_with name file content expected)
  set(dir "${WORK}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}/settings")
  foreach(f IN LISTS files)
    file(COPY "${SETTINGS}/${f}" DESTINATION "${dir}/settings")
  endforeach()
  if(content STREQUAL "REMOVE")
    file(REMOVE "${dir}/settings/${file}")
  elseif(content MATCHES "^SWAP:(.*)$")
    file(COPY_FILE "${SETTINGS}/${CMAKE_MATCH_1}" "${dir}/settings/${file}")
  elseif(file)
    file(WRITE "${dir}/settings/${file}" "${content}")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${dir}/build" -DBUILD_TESTING=OFF
            "-DBDINFO_PROVISION_DIR=${dir}/settings"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "OK")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: configure failed:\n${err}")
    endif()
  else()
    string(REGEX REPLACE "[ \n]+" " " flat "${err}")
    if(rc EQUAL 0 OR NOT flat MATCHES "${expected}")
      message(FATAL_ERROR "${name}: expected a refusal matching '${expected}', got:\n${err}")
    endif()
  endif()
  file(REMOVE_RECURSE "${dir}")
  message(STATUS "${name}: as expected")
endfunction()

configure_with(valid "" "" OK)
configure_with(passphrase_without_newline key_passphrase "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345" OK)
configure_with(short_passphrase iv_passphrase "short\n" "iv_passphrase must hold 32 characters")
configure_with(blank_in_passphrase key_passphrase "ABCDEFGHIJKLMNOP RSTUVWXYZ012345\n"
               "key_passphrase must hold ASCII letters and digits only")
configure_with(two_newlines dbg_suffix "abcde\n\n" "dbg_suffix must hold 5 characters")
configure_with(control_character des_passphrase "abc\tdefghijkl\n"
               "des_passphrase must hold printable ASCII characters only")
configure_with(wrong_block rsa_pub.pem SWAP:rsa_sign_pub.pem
               "rsa_pub.pem must be a \"RSA PUBLIC KEY\" PEM block")
configure_with(wrong_key_size new_rsa_pub.pem SWAP:rsa_sign_pub.pem
               "new_rsa_pub.pem must hold an RSA-2048 public key")
configure_with(missing_file rsa_sign_pub.pem REMOVE "rsa_sign_pub.pem is missing")
