# How the library's sources are built, stated once for every build of them:
# the shipped shared library, the static archive for white-box tests, the
# portable scanner build and the fuzzing archive.

# The library's sources, relative to src/. The image format's steps over
# explicit buffers (the loader's steps, the record scanner and rules, hex
# and MAC text) and the platform module (the partition lookup and medium,
# the device's fact files) are also built as archives of their own: the
# factory library takes the format, the command's doctor the platform, so
# that each states nothing of either again.
set(BDINFO_FORMAT_SOURCES
    board/loader.cpp
    board/records.cpp
    board/records_fast.cpp
    codec/hex.cpp)
set(BDINFO_PLATFORM_SOURCES
    board/platform.cpp
    board/partition.cpp)
set(BDINFO_CORE_SOURCES
    capi.cpp
    board/buffers.cpp
    board/writeback.cpp
    board/queries.cpp
    board/checks.cpp
    board/debug.cpp
    codec/base64_hmac.cpp
    codec/rsa.cpp)
set(BDINFO_LIBRARY_SOURCES ${BDINFO_CORE_SOURCES} ${BDINFO_FORMAT_SOURCES}
    ${BDINFO_PLATFORM_SOURCES})

# bdinfo_library_settings(TARGET [NO_COVERAGE])
# The compile settings of the library's code: C++ without exceptions, RTTI
# or thread-safe statics (no C++ runtime), hidden symbols but for the
# exported names, the warnings, the hardening and the libcrypto API level.
# NO_COVERAGE: not instrumented in coverage builds (a second build of the
# sources whose functions would stand at other lines than the shipped ones').
function(bdinfo_library_settings target)
  cmake_parse_arguments(S "NO_COVERAGE" "" "" ${ARGN})
  target_include_directories(${target}
    PUBLIC ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE ${BDINFO_OPENSSL_API})
  target_compile_options(${target} PRIVATE ${BDINFO_WARNINGS} ${BDINFO_HARDENING}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden
    -fvisibility-inlines-hidden)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PUBLIC OpenSSL::Crypto)
  if(BDINFO_COVERAGE AND NOT S_NO_COVERAGE)
    target_compile_options(${target} PRIVATE --coverage -O0)
    # Whatever links these objects needs the coverage runtime.
    target_link_options(${target} INTERFACE --coverage)
  endif()
endfunction()
