include_guard(GLOBAL)

# quarlo_library(<name> SOURCES a.cpp ... [OS_SOURCES seam ...] [DEPS ...])
# OS_SOURCES names seams: `process` adds process_posix.cpp or process_windows.cpp.
function(quarlo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;OS_SOURCES;DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  foreach(seam ${ARG_OS_SOURCES})
    list(APPEND srcs ${seam}_${QUARLO_OS_SUFFIX}.cpp)
  endforeach()
  add_library(quarlo_${name} STATIC ${srcs})
  target_include_directories(quarlo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quarlo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# quarlo_test(<name> SOURCES ... DEPS ...): one GoogleTest binary, one ctest entry
# (run through Wine in the Windows build).
function(quarlo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
