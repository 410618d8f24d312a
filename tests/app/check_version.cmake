# cmake -DPROGRAM=<quarlotun> [-DEMULATOR=<wine>] -DVERSION=<x.y.z> -P check_version.cmake
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" --version
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 100)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--version exited with ${rc}: ${out}${err}")
endif()
string(REPLACE "\r" "" out "${out}")
if(NOT out STREQUAL "QuarloTun ${VERSION}\n")
  message(FATAL_ERROR "--version printed [${out}], expected [QuarloTun ${VERSION}]")
endif()
