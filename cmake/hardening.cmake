# The warnings and the hardening of the project's own code, as
# BDINFO_WARNINGS and BDINFO_HARDENING (compile options for
# target_compile_options).
#
# Warnings: -Wall -Wextra, and -Werror with BDINFO_WERROR=ON (the presets and
# CI turn it on; a packager's plain configure does not, so that a newer
# compiler's new warning does not stop a distribution's build).
#
# Hardening: -fstack-protector-strong and, in every configuration but Debug
# (glibc's checks need optimisation), -D_FORTIFY_SOURCE=2 -- each only where
# the caller's flags do not already choose it. Build systems pass their own
# level (OpenWrt and Buildroot -D_FORTIFY_SOURCE=1, 2 or 3, Debian and Yocto
# 2, Fedora -Wp,-D_FORTIFY_SOURCE=3) in CFLAGS/CXXFLAGS, or CPPFLAGS folded
# into them, and a second definition of another level is a "redefined"
# warning in every source file. The caller's choice is read per language from
# CMAKE_<LANG>_FLAGS and per configuration from CMAKE_<LANG>_FLAGS_<CONFIG>:
# any mention of _FORTIFY_SOURCE (-D, -U, -Wp,-D) or of -f[no-]stack-protector*
# counts as a choice, and so does -fhardened, which implies both. So does a
# compiler that defines _FORTIFY_SOURCE itself when optimising (a build
# system's compiler wrapper, or a distribution's patched compiler).
option(BDINFO_WERROR "Treat warnings of the project's code as errors (the presets and CI set it)" OFF)

set(BDINFO_WARNINGS -Wall -Wextra)
if(BDINFO_WERROR)
  list(APPEND BDINFO_WARNINGS -Werror)
endif()

set(_bdinfo_fortify_choice "_FORTIFY_SOURCE|-fhardened")
set(_bdinfo_ssp_choice "-f(no-)?stack-protector|-fhardened")

# The configurations (upper case) whose CMAKE_<lang>_FLAGS_<CONFIG> match
# `choice`, into `out`.
function(_bdinfo_configs_choosing lang choice out)
  set(configs "")
  get_cmake_property(variables VARIABLES)
  foreach(variable IN LISTS variables)
    if(variable MATCHES "_INIT$" OR NOT variable MATCHES "^CMAKE_${lang}_FLAGS_([A-Z0-9_]+)$")
      continue()
    endif()
    set(config "${CMAKE_MATCH_1}")
    if("${${variable}}" MATCHES "${choice}")
      list(APPEND configs "${config}")
    endif()
  endforeach()
  set(${out} "${configs}" PARENT_SCOPE)
endfunction()

# Appends to `out` the option `flag` for the sources of `lang`, in every
# configuration but `exclude` and those whose flags match `choice`, or not at
# all where CMAKE_<lang>_FLAGS match `choice`.
function(_bdinfo_unless_chosen lang choice flag exclude out)
  set(options "${${out}}")
  if(NOT "${CMAKE_${lang}_FLAGS}" MATCHES "${choice}")
    _bdinfo_configs_choosing(${lang} "${choice}" configs)
    list(APPEND exclude ${configs})
    if(exclude)
      list(REMOVE_DUPLICATES exclude)
      string(REPLACE ";" "," exclude "${exclude}")
      list(APPEND options "$<$<AND:$<COMPILE_LANGUAGE:${lang}>,$<NOT:$<CONFIG:${exclude}>>>:${flag}>")
    else()
      list(APPEND options "$<$<COMPILE_LANGUAGE:${lang}>:${flag}>")
    endif()
  endif()
  set(${out} "${options}" PARENT_SCOPE)
endfunction()

# Whether the compiler of `lang` with CMAKE_<lang>_FLAGS and -O2 defines
# _FORTIFY_SOURCE by itself, into `out`. The result is cached per compiler
# and flags.
include(CheckSourceCompiles)
function(_bdinfo_compiler_fortifies lang out)
  string(MD5 key "${CMAKE_${lang}_COMPILER};${CMAKE_${lang}_FLAGS}")
  set(CMAKE_REQUIRED_FLAGS -O2)
  set(CMAKE_REQUIRED_QUIET ON)
  check_source_compiles(${lang} "#ifdef _FORTIFY_SOURCE
#error the compiler defines _FORTIFY_SOURCE
#endif
int main(void) { return 0; }" BDINFO_${lang}_UNFORTIFIED_${key})
  if(BDINFO_${lang}_UNFORTIFIED_${key})
    set(${out} OFF PARENT_SCOPE)
  else()
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

set(BDINFO_HARDENING "")
foreach(_bdinfo_lang C CXX)
  _bdinfo_unless_chosen(${_bdinfo_lang} "${_bdinfo_ssp_choice}" -fstack-protector-strong ""
                        BDINFO_HARDENING)
  _bdinfo_compiler_fortifies(${_bdinfo_lang} _bdinfo_fortifies)
  if(NOT _bdinfo_fortifies)
    _bdinfo_unless_chosen(${_bdinfo_lang} "${_bdinfo_fortify_choice}" -D_FORTIFY_SOURCE=2 DEBUG
                          BDINFO_HARDENING)
  endif()
endforeach()
