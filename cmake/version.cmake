# The version macros of include/bdinfo.h state the project's version
# (project() in CMakeLists.txt): the configure stops when they disagree, so
# that a release bumps both or neither.
file(STRINGS "${PROJECT_SOURCE_DIR}/include/bdinfo.h" _bdinfo_version_lines
     REGEX "^#define BDINFO_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(_bdinfo_header_version "")
foreach(_bdinfo_part MAJOR MINOR PATCH STRING)
  set(_bdinfo_value "")
  foreach(_bdinfo_line IN LISTS _bdinfo_version_lines)
    if(_bdinfo_line MATCHES "^#define BDINFO_VERSION_${_bdinfo_part} +(\"?[0-9.]+\"?)$")
      set(_bdinfo_value "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(_bdinfo_header_${_bdinfo_part} "${_bdinfo_value}")
endforeach()
set(_bdinfo_expected "${PROJECT_VERSION_MAJOR};${PROJECT_VERSION_MINOR};${PROJECT_VERSION_PATCH};\"${PROJECT_VERSION}\"")
set(_bdinfo_found "${_bdinfo_header_MAJOR};${_bdinfo_header_MINOR};${_bdinfo_header_PATCH};${_bdinfo_header_STRING}")
if(NOT _bdinfo_found STREQUAL _bdinfo_expected)
  message(FATAL_ERROR "include/bdinfo.h states the version ${_bdinfo_found} (MAJOR;MINOR;PATCH;STRING), "
                      "the project ${_bdinfo_expected}: change both together")
endif()
