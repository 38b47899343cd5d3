# Shared compile settings, consumed by every target through INTERFACE libraries.

add_library(mivra_warnings INTERFACE)
target_compile_options(mivra_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# GCC 12 reports false -Wrestrict and -Wmaybe-uninitialized positives inside libstdc++'s strings
# at -O2 and above; they stay warnings there, never errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(mivra_warnings INTERFACE -Wno-restrict -Wno-error=maybe-uninitialized)
endif()
if(MIVRA_WERROR)
  target_compile_options(mivra_warnings INTERFACE -Werror)
endif()

add_library(mivra_sanitizers INTERFACE)
if(MIVRA_SANITIZE)
  if(MIVRA_STATIC)
    message(FATAL_ERROR "sanitizers need a dynamically linked build")
  endif()
  set(_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(mivra_sanitizers INTERFACE ${_flags})
  target_link_options(mivra_sanitizers INTERFACE ${_flags})
endif()

# Third-party headers are included as system headers so that their warnings stay theirs.
add_library(mivra_fmt INTERFACE)
find_path(FMT_INCLUDE_DIR fmt/format.h REQUIRED)
target_include_directories(mivra_fmt SYSTEM INTERFACE ${FMT_INCLUDE_DIR})
target_compile_definitions(mivra_fmt INTERFACE FMT_HEADER_ONLY)

find_package(nlohmann_json 3 REQUIRED)
if(MIVRA_STATIC)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

# Project libraries: one per source folder, all compiled with the shared settings.
function(mivra_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE mivra_warnings PUBLIC mivra_sanitizers)
endfunction()

