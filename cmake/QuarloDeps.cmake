# Third-party libraries, all from Debian packages. The Windows build compiles
# GoogleTest from its shipped sources and sees the header-only libraries
# through a folder that holds only them, never the host's include tree.
include_guard(GLOBAL)

set(QUARLO_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${QUARLO_HEADER_ONLY_DIR})
foreach(hdr nlohmann httplib.h)
  if(NOT EXISTS /usr/include/${hdr})
    message(FATAL_ERROR "missing /usr/include/${hdr}: run scripts/setup.sh")
  endif()
  file(COPY /usr/include/${hdr} DESTINATION ${QUARLO_HEADER_ONLY_DIR})
endforeach()
add_library(quarlo_header_only INTERFACE)
target_include_directories(quarlo_header_only SYSTEM INTERFACE ${QUARLO_HEADER_ONLY_DIR})

find_package(Threads REQUIRED)

if(WIN32)
  set(QUARLO_OS_SUFFIX windows)
else()
  set(QUARLO_OS_SUFFIX linux)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
endif()

if(QUARLO_BUILD_TESTS)
  if(WIN32)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
