# Shows that a part's own headers are not exported: a source that sees what
# the dump part sees (the public headers of the parts below it, its own
# headers) compiles with the reader's public header and fails, for want of
# the file, with the reader's own scanner header.
#   cmake -DCXX=<compiler> -DINCLUDES=<folders, comma-separated> -DWORK=<scratch folder> -P check_private_headers.cmake
cmake_minimum_required(VERSION 3.20)
string(REPLACE "," ";" includes "${INCLUDES}")
set(flags -std=c++20 -fsyntax-only)
foreach(dir IN LISTS includes)
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(compile header result output)
  file(WRITE ${WORK}/uses.cpp "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} ${flags} ${WORK}/uses.cpp RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${status} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

compile(imagelib/pnm/pnm.h status out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a public header of the reader does not compile where the dump part includes it:\n${out}")
endif()
compile(imagelib/pnm/pnm_scan.h status out)
if(status EQUAL 0)
  message(FATAL_ERROR "the reader's own header imagelib/pnm/pnm_scan.h compiles from the dump part: it is exported")
endif()
if(NOT out MATCHES "pnm_scan\\.h")
  message(FATAL_ERROR "including the reader's own header failed, but not for want of it:\n${out}")
endif()
message(STATUS "imagelib/pnm/pnm_scan.h is not found from the dump part, as it must not be")
