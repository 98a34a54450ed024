# Removes the files that the last install put in place, as its list names
# them (cmake/install_list.cmake wrote it, DESTDIR included), and nothing
# else, saying which.
#   cmake -DMANIFEST=build/install_files.txt -P cmake/uninstall.cmake
# The list is one path a line, in whatever bytes the file system takes: it
# is split at line ends alone, never made a CMake list or read as text
# (file(STRINGS) ends a string at any byte outside ASCII).
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} is missing; cmake --install writes it")
endif()
file(READ "${MANIFEST}" rest)
set(removed 0)
set(absent 0)
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(path "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${end} path)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" ${end} -1 rest)
  endif()
  if(path STREQUAL "")
    continue()
  endif()
  if(IS_SYMLINK "${path}" OR (EXISTS "${path}" AND NOT IS_DIRECTORY "${path}"))
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
    math(EXPR removed "${removed} + 1")
  else()
    message(STATUS "Not there (removed already?): ${path}")
    math(EXPR absent "${absent} + 1")
  endif()
endwhile()
message(STATUS "Removed ${removed} files installed by the last cmake --install (${absent} listed were not there)")
