# The authentication bypass of the fuzz targets must never reach the shipped
# library: fails the configure when the objects of `target` would be
# compiled with BDINFO_FUZZING_NO_AUTH.
function(bdinfo_assert_no_auth_bypass target)
  get_target_property(definitions ${target} COMPILE_DEFINITIONS)
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_directory_property(directory_definitions DIRECTORY ${PROJECT_SOURCE_DIR}/src
                         COMPILE_DEFINITIONS)
  set(all "${definitions};${options};${directory_definitions};${CMAKE_CXX_FLAGS}")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  if(build_type)
    string(APPEND all ";${CMAKE_CXX_FLAGS_${build_type}}")
  endif()
  if(all MATCHES "BDINFO_FUZZING_NO_AUTH")
    message(FATAL_ERROR "BDINFO_FUZZING_NO_AUTH is set for ${target}: the shipped library "
                        "would skip image authentication")
  endif()
endfunction()
