# A development set reaches a build only when that build says so: a Debug
# build, or BDINFO_DEVELOPMENT_KEYS=ON. Each case configures the project
# (suites off) and checks the outcome: a refusal that names the provisioning
# options and leaves no development set behind, or a configure that made or
# took the set.
# Run as: cmake -DSOURCE=<dir> -DSETTINGS=<dir> -DWORK=<dir> -P provision_gate.cmake
# SETTINGS is the build's settings directory; only its seven settings are read.
set(files rsa_pub.pem new_rsa_pub.pem rsa_sign_pub.pem key_passphrase iv_passphrase
          des_passphrase dbg_suffix)
file(REMOVE_RECURSE "${WORK}")
# The settings alone: the form of a production set. The same with a private
# key file beside them: the form of a development set (the configure looks
# only for the file, it reads no private key).
foreach(f IN LISTS files)
  file(COPY "${SETTINGS}/${f}" DESTINATION "${WORK}/public")
  file(COPY "${SETTINGS}/${f}" DESTINATION "${WORK}/development")
endforeach()
file(WRITE "${WORK}/development/new_rsa_priv.pem" "a private key file\n")

# case(<name> <set: MADE, DEVELOPMENT or PUBLIC> <expected: REFUSED or OK> <cache arguments>...)
function(case name set expected)
  set(dir "${WORK}/${name}")
  set(args -DBUILD_TESTING=OFF -DBDINFO_FACTORY_TOOL=OFF ${ARGN})
  if(set STREQUAL "DEVELOPMENT")
    list(APPEND args "-DBDINFO_PROVISION_DIR=${WORK}/development")
  elseif(set STREQUAL "PUBLIC")
    list(APPEND args "-DBDINFO_PROVISION_DIR=${WORK}/public")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${dir}" ${args}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " flat "${err}")
  if(expected STREQUAL "REFUSED")
    if(rc EQUAL 0)
      message(FATAL_ERROR "${name}: the configure took a development set:\n${out}${err}")
    endif()
    if(NOT flat MATCHES "-DBDINFO_PROVISION_DIR=DIR" OR NOT flat MATCHES "-DBDINFO_DEVELOPMENT_KEYS=ON")
      message(FATAL_ERROR "${name}: the refusal names neither option:\n${err}")
    endif()
    if(EXISTS "${dir}/provision-dev" OR EXISTS "${dir}/generated/provision_settings.cpp")
      message(FATAL_ERROR "${name}: the refused configure left settings in ${dir}")
    endif()
  else()
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: configure failed:\n${err}")
    endif()
    if(set STREQUAL "MADE" AND NOT EXISTS "${dir}/provision-dev/new_rsa_pub.pem")
      message(FATAL_ERROR "${name}: no development set in ${dir}/provision-dev")
    endif()
    if(NOT EXISTS "${dir}/generated/provision_settings.cpp")
      message(FATAL_ERROR "${name}: no settings source in ${dir}")
    endif()
  endif()
  file(REMOVE_RECURSE "${dir}")
endfunction()

# The build types of packages and the default (RelWithDebInfo), Debian's
# None, and the recipes' explicit OFF even in a Debug build.
case(made-default MADE REFUSED)
case(made-release MADE REFUSED -DCMAKE_BUILD_TYPE=Release)
case(made-relwithdebinfo MADE REFUSED -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case(made-minsizerel MADE REFUSED -DCMAKE_BUILD_TYPE=MinSizeRel)
case(made-none MADE REFUSED -DCMAKE_BUILD_TYPE=None)
case(made-debug-off MADE REFUSED -DCMAKE_BUILD_TYPE=Debug -DBDINFO_DEVELOPMENT_KEYS=OFF)
case(given-development-release DEVELOPMENT REFUSED -DCMAKE_BUILD_TYPE=Release)
case(given-development-off DEVELOPMENT REFUSED -DCMAKE_BUILD_TYPE=Debug -DBDINFO_DEVELOPMENT_KEYS=OFF)
# Allowed: a Debug build, an explicit ON, a set without private keys.
case(made-debug MADE OK -DCMAKE_BUILD_TYPE=Debug)
case(made-release-on MADE OK -DCMAKE_BUILD_TYPE=Release -DBDINFO_DEVELOPMENT_KEYS=ON)
case(given-development-on DEVELOPMENT OK -DCMAKE_BUILD_TYPE=MinSizeRel -DBDINFO_DEVELOPMENT_KEYS=ON)
case(public-release PUBLIC OK -DCMAKE_BUILD_TYPE=Release -DBDINFO_DEVELOPMENT_KEYS=OFF)
