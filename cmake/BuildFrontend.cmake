# Builds the front end when its output is missing or was built for another
# version of the program:
#
#   cmake -DFRONTEND=<frontend folder> -DNPM=<npm> -DVERSION=<project version> -P BuildFrontend.cmake
#
# The build records the version it was made for in index.html (the page
# reads it from the project's CMakeLists.txt). Otherwise an existing dist/ is
# left alone; rebuild it with `npm run build` after changing the front end.
cmake_minimum_required(VERSION 3.25)

set(index "${FRONTEND}/dist/index.html")
if(EXISTS "${index}")
  file(STRINGS "${index}" marker REGEX "name=\"quarlotun-version\"")
  if(NOT VERSION OR marker MATCHES "content=\"${VERSION}\"")
    return()
  endif()
  message(STATUS "The front end in ${FRONTEND}/dist was built for another version; building it for ${VERSION}")
endif()
if(NOT NPM)
  message(FATAL_ERROR "${FRONTEND}/dist is missing or stale and npm was not found")
endif()
message(STATUS "Building the front end in ${FRONTEND}")
foreach(step "ci" "run;build")
  execute_process(COMMAND "${NPM}" ${step} WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ${step} failed in ${FRONTEND}")
  endif()
endforeach()
