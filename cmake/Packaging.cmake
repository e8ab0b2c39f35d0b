# Installation and the Debian package. In a build directory, `cpack -G DEB` (or
# `cpack --preset release` from the source directory) first builds what it packs (the
# programs, the manual pages and the completion scripts), then writes
# orvalo_<version>_<arch>.deb: orvalo and orvalo-sim in /usr/bin, the manual pages, the bash
# and zsh completion, the documentation in /usr/share/doc/orvalo, the systemd unit of
# `orvalo server` with its start check and environment file, and the maintainer scripts that
# make the system user `orvalo`. The package's dependencies are the libraries the binaries
# link (found by dpkg-shlibdeps) and the programs `orvalo server` runs.
#
# `cmake --install --prefix DIR` writes only under DIR: the environment file goes to
# DIR/etc/orvalo (to /etc/orvalo for the prefix /usr, as in the package), and the unit names
# the files where this installation put them.
include(GNUInstallDirs)

install(TARGETS orvalo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET orvalo-sim)
  install(TARGETS orvalo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Manual pages, once the build makes them: <build>/man/man<N>/<page>.<N>[.gz].
install(DIRECTORY ${CMAKE_BINARY_DIR}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR} OPTIONAL
        FILES_MATCHING PATTERN "*.[1-9]" PATTERN "*.[1-9].gz")
# Completion scripts, made by the build from the program's own table of options.
install(FILES ${CMAKE_BINARY_DIR}/completion/orvalo
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions OPTIONAL)
install(FILES ${CMAKE_BINARY_DIR}/completion/_orvalo
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvalo)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/deploy/debian/check-server-env
        DESTINATION lib/orvalo)

# What depends on the prefix given at install time (`cmake --install --prefix`), not at
# configure time: the environment file's directory, the unit's paths, the compressed
# changelog. The package installs with the prefix /usr under a staging DESTDIR.
set(ORVALO_INSTALL_SOURCE ${CMAKE_SOURCE_DIR})
set(ORVALO_INSTALL_WORK ${CMAKE_BINARY_DIR}/install-work)
set(ORVALO_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
set(ORVALO_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/InstallPrefixFiles.cmake.in
               ${CMAKE_BINARY_DIR}/InstallPrefixFiles.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/InstallPrefixFiles.cmake)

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
# cpack builds what it packs first, so a package never holds a binary older than its
# sources or lacks the pages (without help2man there is no man-pages target and this fails).
set(CPACK_INSTALL_COMMANDS
    "${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target orvalo orvalo-sim man-pages completion-scripts")
# ... and refuses to pack a tree without them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/CheckPackageTree.cmake)
include(CPack)
