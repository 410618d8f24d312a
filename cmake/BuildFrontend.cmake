# Builds the front end when its output is missing:
#
#   cmake -DFRONTEND=<frontend folder> -DNPM=<npm> -P BuildFrontend.cmake
#
# An existing dist/ is left alone; rebuild it with `npm run build` after
# changing the front end.
cmake_minimum_required(VERSION 3.25)

if(EXISTS "${FRONTEND}/dist/index.html")
  return()
endif()
if(NOT NPM)
  message(FATAL_ERROR "${FRONTEND}/dist is missing and npm was not found")
endif()
message(STATUS "Building the front end in ${FRONTEND}")
foreach(step "ci" "run;build")
  execute_process(COMMAND "${NPM}" ${step} WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ${step} failed in ${FRONTEND}")
  endif()
endforeach()
