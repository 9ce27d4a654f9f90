# Install step (cmake/install.cmake): removes the installed bdinfo
# command's run path when the library's directory under the prefix of this
# install is one of BDINFO_LOADER_DIRS, which the dynamic loader searches by
# itself. Takes BDINFO_LIBDIR and BDINFO_BINDIR (GNUInstallDirs' values,
# relative to the prefix or absolute) and BDINFO_COMMAND (the file name).
foreach(_bdinfo_dir LIBDIR BINDIR)
  set(_bdinfo_path "${BDINFO_${_bdinfo_dir}}")
  if(NOT IS_ABSOLUTE "${_bdinfo_path}")
    set(_bdinfo_path "${CMAKE_INSTALL_PREFIX}/${_bdinfo_path}")
  endif()
  get_filename_component(_bdinfo_${_bdinfo_dir} "${_bdinfo_path}" ABSOLUTE)
endforeach()
list(FIND BDINFO_LOADER_DIRS "${_bdinfo_LIBDIR}" _bdinfo_at)
if(NOT _bdinfo_at EQUAL -1)
  set(_bdinfo_file "$ENV{DESTDIR}${_bdinfo_BINDIR}/${BDINFO_COMMAND}")
  message(STATUS "No run path (the loader searches ${_bdinfo_LIBDIR}): ${_bdinfo_file}")
  file(RPATH_REMOVE FILE "${_bdinfo_file}")
endif()
