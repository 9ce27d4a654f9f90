# How the library's sources are built, stated once for every build of them:
# the shipped shared library, the static archive for white-box tests, the
# portable scanner build and the fuzzing archive.

# The library's sources, relative to src/, one archive per folder:
#   codec/           the encoding and cryptography helpers (bdinfo_codec)
#   board/format/    the image format over explicit buffers: the layout and
#                    each version's facts, the loader's steps, the record
#                    rules and walk, the debug token (bdinfo_format, over
#                    the codec)
#   board/platform/  the partition lookup and medium, the device's fact
#                    files (bdinfo_platform)
#   board/builder/   the image builder, the format's inverse: the unsigned
#                    image, the signing digest, the signature's placement
#                    (bdinfo_builder, over the format: the factory only)
#   board/           the board operations and the exported buffers, and
#                    capi.cpp beside it, the C face: the device library only
# The device library is the codec, the format, the platform and the board
# (never the builder: it carries no signing code); the factory library takes
# the builder (and with it the format and the codec), the command's doctor the platform and the format, so
# that neither states any of their rules again.
set(BDINFO_CODEC_SOURCES
    codec/hex.cpp
    codec/base64_hmac.cpp
    codec/rsa.cpp)
set(BDINFO_FORMAT_SOURCES
    board/format/debug_token.cpp
    board/format/loader.cpp
    board/format/records.cpp
    board/format/record_walk.cpp)
set(BDINFO_BUILDER_SOURCES
    board/builder/builder.cpp)
set(BDINFO_PLATFORM_SOURCES
    board/platform/fact_files.cpp
    board/platform/partition.cpp)
set(BDINFO_BOARD_SOURCES
    capi.cpp
    board/buffers.cpp
    board/writeback.cpp
    board/queries.cpp
    board/checks.cpp
    board/debug.cpp)
set(BDINFO_LIBRARY_SOURCES ${BDINFO_BOARD_SOURCES} ${BDINFO_FORMAT_SOURCES}
    ${BDINFO_PLATFORM_SOURCES} ${BDINFO_CODEC_SOURCES})

# bdinfo_no_cxx_runtime(TARGET)
# TARGET runs on the device with libc and libcrypto alone: its C++ is
# compiled without exceptions, RTTI or thread-safe statics (the parts of the
# language that call into libstdc++ and libgcc_s), and, when TARGET is linked
# (a shared library or an executable), the C driver links it with no C++
# runtime on the link line, so that a stray reference to one fails the link
# (--no-undefined for a shared library, as an executable's link fails anyway).
# CMake puts the C++ runtime (CMAKE_CXX_IMPLICIT_LINK_LIBRARIES) on the link
# line of every target with C++ objects that another language's driver
# links. No target property turns that off: the list is read per directory
# when the build is generated, so it is emptied at the end of the directory
# that defines TARGET, with its list of C++ link directories: keep other
# linked C++ targets out of that directory.
function(bdinfo_no_cxx_runtime target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(SHARED_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(directory ${target} SOURCE_DIR)
  if(NOT directory STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "bdinfo_no_cxx_runtime(${target}): call it in ${directory}, "
                        "the directory that defines the target")
  endif()
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  if(type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  cmake_language(DEFER CALL set CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
  cmake_language(DEFER CALL set CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "")
endfunction()

# bdinfo_library_settings(TARGET [NO_COVERAGE])
# The compile settings of the library's code: C++ that needs no C++ runtime
# (bdinfo_no_cxx_runtime), hidden symbols but for the exported names, the
# warnings, the hardening and the libcrypto API level.
# NO_COVERAGE: not instrumented in coverage builds (a second build of the
# sources whose functions would stand at other lines than the shipped ones').
function(bdinfo_library_settings target)
  cmake_parse_arguments(S "NO_COVERAGE" "" "" ${ARGN})
  target_include_directories(${target}
    PUBLIC ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE ${BDINFO_OPENSSL_API})
  target_compile_options(${target} PRIVATE ${BDINFO_WARNINGS} ${BDINFO_HARDENING}
    -fvisibility=hidden -fvisibility-inlines-hidden)
  bdinfo_no_cxx_runtime(${target})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PUBLIC OpenSSL::Crypto)
  if(BDINFO_COVERAGE AND NOT S_NO_COVERAGE)
    # Atomic counters: the suites call the library from many threads at
    # once, and counts updated without them come out inconsistent (a branch
    # "taken" a negative number of times), which gcovr cannot read.
    target_compile_options(${target} PRIVATE --coverage -O0 -fprofile-update=atomic)
    # Whatever links these objects needs the coverage runtime.
    target_link_options(${target} INTERFACE --coverage)
  endif()
endfunction()
