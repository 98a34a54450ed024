# The install's last step: writes the list of every file this install put in
# place, one a line, under DESTDIR when one is given, to the file named by
# toxwd_install_list, for the uninstall target. CMake's own manifest leaves
# DESTDIR out, so it cannot tell a staged install from one in place.
string(REPLACE ";" "\n" files "${CMAKE_INSTALL_MANIFEST_FILES}")
set(destdir "$ENV{DESTDIR}")
if(NOT files STREQUAL "" AND NOT destdir STREQUAL "")
  string(REPLACE "\n" "\n${destdir}" files "${destdir}${files}")
endif()
file(WRITE "${toxwd_install_list}" "${files}\n")
