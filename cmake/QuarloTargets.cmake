include_guard(GLOBAL)

# Sources of the current folder: every *.cpp, where *_posix.cpp files are
# built only on Linux and *_windows.cpp only on Windows (one file per OS for
# each platform seam).
function(quarlo_folder_sources out)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs)
  foreach(f ${all})
    if(f MATCHES "_posix\\.cpp$" AND WIN32)
      continue()
    endif()
    if(f MATCHES "_windows\\.cpp$" AND NOT WIN32)
      continue()
    endif()
    list(APPEND srcs ${f})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# quarlo_library(<name> [DEPS ...] [LINUX_DEPS ...] [WINDOWS_DEPS ...]):
# one static library per source folder.
function(quarlo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LINUX_DEPS;WINDOWS_DEPS" ${ARGN})
  if(WIN32)
    list(APPEND ARG_DEPS ${ARG_WINDOWS_DEPS})
  else()
    list(APPEND ARG_DEPS ${ARG_LINUX_DEPS})
  endif()
  quarlo_folder_sources(srcs)
  if(NOT srcs)
    # A folder with headers only (or none yet).
    add_library(quarlo_${name} INTERFACE)
    target_include_directories(quarlo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quarlo_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(quarlo_${name} STATIC ${srcs})
  target_include_directories(quarlo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quarlo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# quarlo_test(<name> [DEPS ...]): one GoogleTest binary from the folder's
# *_test.cpp files (and *_test_posix/_windows.cpp), one ctest entry; the
# Windows build runs it through Wine.
function(quarlo_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  quarlo_folder_sources(srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs} ${ARG_EXTRA_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()
