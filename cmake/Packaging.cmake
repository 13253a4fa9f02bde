# cpack -G DEB: one Debian package per install component, each of what `cmake --install` puts
# under the prefix for that component. A package is added by listing its component here, giving
# its description (the first line is the summary) and its fields, and adding its checks to
# tests/packaging/packaging_test.sh.
set(VELLUMARK_PACKAGE_MAINTAINER "Vellumark developers <vellumark@users.noreply.github.com>"
    CACHE STRING "Maintainer field of the Debian package")
set(VELLUMARK_DEB_PACKAGES vellumark vellumark-collect)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellumark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vellumark")
set(CPACK_PACKAGE_CONTACT ${VELLUMARK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# CPack makes no component packages of a single component unless it is told the list.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VELLUMARK_DEB_PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELLUMARK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# All packages come from one source, whose name heads the changelog that each of them ships.
set(CPACK_DEBIAN_PACKAGE_SOURCE vellumark)
# The libraries the programs link are found by dpkg-shlibdeps (it needs dpkg-dev and file).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_VELLUMARK_PACKAGE_NAME vellumark)
# CPack indents every line after the summary.
set(CPACK_DEBIAN_VELLUMARK_DESCRIPTION
    "Collects the error reports of PHP 3's remote debugger
Vellumark listens on TCP port 7869 for the reports that the PHP 3 interpreter
sends when its remote debugger is switched on, and shows each warning, notice
or error as an entry of a list, with the call stack of the selected entry.
The list can be saved as a text log.

vellumark-replay sends example reports, so the program can be tried without
a PHP 3 interpreter.")
# What Qt loads at run time is invisible to dpkg-shlibdeps: the xcb platform plugin and the svg
# icon plugin.
set(CPACK_DEBIAN_VELLUMARK_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")

set(CPACK_DEBIAN_VELLUMARK-COLLECT_PACKAGE_NAME vellumark-collect)
set(CPACK_DEBIAN_VELLUMARK-COLLECT_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_VELLUMARK-COLLECT_DESCRIPTION
    "Keeps PHP 3's debugger reports in log files and syslog on a server
vellumark-collect receives the error reports that the PHP 3 interpreter's
remote debugger sends to TCP port 7869, as Vellumark does, on a machine with
no display. It writes every warning, notice or error, with its call stack, to
a log file, to JSON Lines, or to syslog (the local socket, or a host over TCP
as RFC 5424), where rsyslog can pass it on to a central host.

A systemd service, installed and not enabled, keeps the reports in
/var/lib/vellumark/reports.jsonl, which logrotate turns over every week.")
# Its programs link no Qt: dpkg-shlibdeps finds all it needs.
# CPack marks no conffiles of its own; the path is the one data/ installs the snippet at.
if(NOT VELLUMARK_COLLECT_LOGROTATE)
    message(FATAL_ERROR "data/CMakeLists.txt sets VELLUMARK_COLLECT_LOGROTATE before the packages are made")
endif()
set(VELLUMARK_COLLECT_CONFFILES ${PROJECT_BINARY_DIR}/packaging/vellumark-collect/conffiles)
file(WRITE ${VELLUMARK_COLLECT_CONFFILES} "${VELLUMARK_COLLECT_LOGROTATE}\n")
set(CPACK_DEBIAN_VELLUMARK-COLLECT_PACKAGE_CONTROL_EXTRA ${VELLUMARK_COLLECT_CONFFILES})

# What Debian asks of every package: the copyright file and the changelog in
# /usr/share/doc/PACKAGE, and the package's lintian overrides when it has any (each with a comment
# that says why).
set(VELLUMARK_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
vellumark_gzip(${VELLUMARK_DEBIAN_DIR}/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(package IN LISTS VELLUMARK_DEB_PACKAGES)
    install(FILES ${VELLUMARK_DEBIAN_DIR}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
    if(EXISTS ${VELLUMARK_DEBIAN_DIR}/${package}.lintian-overrides)
        install(FILES ${VELLUMARK_DEBIAN_DIR}/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package} COMPONENT ${package})
    endif()
endforeach()

# A component outside the list would be left out of every package without a word.
get_cmake_property(VELLUMARK_INSTALL_COMPONENTS COMPONENTS)
foreach(component IN LISTS VELLUMARK_INSTALL_COMPONENTS)
    if(NOT component IN_LIST VELLUMARK_DEB_PACKAGES)
        message(FATAL_ERROR "Install component '${component}' is in no Debian package (VELLUMARK_DEB_PACKAGES)")
    endif()
endforeach()

include(CPack)
