# Reading what the dynamic loader sees of an ELF file, for the checks of the
# shipped library and of the bdinfo command.

# bdinfo_elf_needed(FILE READELF NEEDED_VAR LOADER_VAR)
# NEEDED_VAR: the DT_NEEDED names of FILE; LOADER_VAR: the file name of its
# program interpreter (the C library's dynamic loader), or "" for a file
# without one (a shared library).
function(bdinfo_elf_needed file readelf needed_var loader_var)
  execute_process(COMMAND "${readelf}" -d -l -W "${file}" OUTPUT_VARIABLE dynamic
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${file}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" needed_lines "${dynamic}")
  set(needed)
  foreach(line IN LISTS needed_lines)
    string(REGEX REPLACE ".*\\[([^]]+)\\].*" "\\1" lib "${line}")
    list(APPEND needed "${lib}")
  endforeach()
  set(loader "")
  if(dynamic MATCHES "program interpreter: ([^]\n]+)\\]")
    get_filename_component(loader "${CMAKE_MATCH_1}" NAME)
  endif()
  set(${needed_var} "${needed}" PARENT_SCOPE)
  set(${loader_var} "${loader}" PARENT_SCOPE)
  set(BDINFO_ELF_DYNAMIC "${dynamic}" PARENT_SCOPE)
endfunction()
