# Installation and the Debian package. In a build directory, `cpack -G DEB` (or
# `cpack --preset release` from the source directory) writes orvalo_<version>_<arch>.deb:
# orvalo and orvalo-sim in /usr/bin, the manual pages a build made, the systemd unit of
# `orvalo server` with its environment file, and the maintainer scripts that make the
# system user `orvalo`. The package's dependencies are the libraries the binaries link
# (found by dpkg-shlibdeps) and the programs `orvalo server` runs.
include(GNUInstallDirs)

install(TARGETS orvalo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET orvalo-sim)
  install(TARGETS orvalo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Manual pages, once the build makes them: <build>/man/man<N>/<page>.<N>[.gz].
install(DIRECTORY ${CMAKE_BINARY_DIR}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR} OPTIONAL
        FILES_MATCHING PATTERN "*.[1-9]" PATTERN "*.[1-9].gz")
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/orvalo.service
        DESTINATION lib/systemd/system)
# The environment file may hold the token: the group (orvalo, set by postinst) reads it,
# no one else.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/server.env DESTINATION /etc/orvalo
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvalo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orvalo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Command-line client and HTTP service for a remote AI computing platform")
set(CPACK_PACKAGE_DESCRIPTION
    "orvalo submits training runs to a remote AI computing platform, follows them and\
 fetches their results; `orvalo server` offers the same as an HTTP service with\
 asynchronous inference tasks. orvalo-sim simulates the platform and its configuration\
 server on one machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Besides the libraries: adduser for postinst; git, ssh and the CA certificates for the
# code clones.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, git, openssh-client, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
