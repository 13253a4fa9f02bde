# cpack -G DEB: a Debian package of everything `cmake --install` puts under the prefix.
set(VELLUMARK_PACKAGE_MAINTAINER "Vellumark developers <vellumark@users.noreply.github.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellumark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vellumark")
set(CPACK_PACKAGE_CONTACT ${VELLUMARK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Collects the error reports of PHP 3's remote debugger")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELLUMARK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The long description; CPack puts the summary above it and indents every line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Vellumark listens on TCP port 7869 for the reports that the PHP 3 interpreter
sends when its remote debugger is switched on, and shows each warning, notice
or error as an entry of a list, with the call stack of the selected entry.
The list can be saved as a text log.

vellumark-replay sends example reports, so the program can be tried without
a PHP 3 interpreter.")
# The libraries the programs link are found by dpkg-shlibdeps (it needs dpkg-dev and file). What
# Qt loads at run time is invisible to it: the xcb platform plugin and the svg icon plugin.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")

include(CPack)
