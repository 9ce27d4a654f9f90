# A set made by bdinfo-image keygen passes the configure-time validation and
# builds a library that loads the images the factory half of the set makes,
# and refuses images of another set.
# Run as: cmake -DSOURCE=<dir> -DIMAGE_TOOL=<bdinfo-image> -DOTHER_KEYS=<dir> -DWORK=<dir>
#               -DGENERATOR=<generator> [-DMAKE_PROGRAM=...] -P keygen_check.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/board")

function(run what)
  cmake_parse_arguments(R "" "OUTPUT;WORKING_DIRECTORY;EXPECT" "COMMAND" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY "${WORK}")
  endif()
  if(NOT DEFINED R_EXPECT)
    set(R_EXPECT 0)
  endif()
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY "${R_WORKING_DIRECTORY}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL R_EXPECT)
    message(FATAL_ERROR "keygen_check: ${what} exited ${rc}, not ${R_EXPECT}:\n${out}${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

run("keygen" COMMAND "${IMAGE_TOOL}" keygen --out "${WORK}/set")
set(make_program "")
if(MAKE_PROGRAM)
  set(make_program "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
run("configuring with the set"
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/build" -G "${GENERATOR}" ${make_program}
            -DBUILD_TESTING=OFF "-DBDINFO_PROVISION_DIR=${WORK}/set")
run("building the library and bdinfo"
    COMMAND "${CMAKE_COMMAND}" --build "${WORK}/build" --target bdinfo_cli -j 2)

file(WRITE "${WORK}/records.txt" "mac = 00:11:22:33:44:55\nserial = 42\n")
foreach(version 1 2)
  run("bdinfo-image create, version ${version}"
      COMMAND "${IMAGE_TOOL}" create --version ${version} --records "${WORK}/records.txt"
              --keys "${WORK}/set" --mac 00:11:22:33:44:55 -o "${WORK}/board/bdinfo" --force)
  run("bdinfo get, version ${version}" COMMAND "${WORK}/build/tools/cli/bdinfo" get mac serial
      WORKING_DIRECTORY "${WORK}/board" OUTPUT out)
  if(NOT out STREQUAL "00:11:22:33:44:55\n42\n")
    message(FATAL_ERROR "keygen_check: bdinfo printed:\n${out}")
  endif()
  if(EXISTS "${OTHER_KEYS}/dbg_suffix")
    run("bdinfo-image create with other keys"
        COMMAND "${IMAGE_TOOL}" create --version ${version} --records "${WORK}/records.txt"
                --keys "${OTHER_KEYS}" --mac 00:11:22:33:44:55 -o "${WORK}/board/bdinfo"
                --force)
    run("bdinfo get of another set's image" COMMAND "${WORK}/build/tools/cli/bdinfo" get mac
        WORKING_DIRECTORY "${WORK}/board" EXPECT 3)
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "keygen_check: the set configures, builds and loads its own images only")
