# The Debian package: `cpack -G DEB` in the build folder makes
# toxwd_<version>_<arch>.deb from the install rules.
# A placeholder address in a reserved domain: whoever builds a package to
# distribute sets their own.
set(TOXWD_MAINTAINER "toxwd developers <toxwd@example.org>" CACHE STRING "Package maintainer, \"Name <address>\"")

set(CPACK_PACKAGE_NAME toxwd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOXWD_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert a PBM, PGM, PPM or PAM image to an X window dump")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOXWD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[toxwd reads one PBM, PGM, PPM or PAM image, from a file or standard input,
and writes it to standard output as an X Window System window dump (XWD,
file version 7), choosing StaticGray for bilevel and greyscale images,
PseudoColor for colour images with few colours and DirectColor for the rest.]=])
# Dependencies from the libraries the binary links (dpkg-shlibdeps, dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
