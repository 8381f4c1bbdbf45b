# Installation (GNU directories) and the Debian package (cpack -G DEB).
#
# Build a package with the prefix the package installs to, so that the unit's
# ExecStart and every compiled-in path agree with it:
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
#   cmake --build build-package --target vellaro vldiag vlworker
#   (cd build-package && cpack -G DEB)
include(GNUInstallDirs)

install(TARGETS vellaro vldiag RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vlworker)
  install(TARGETS vlworker RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vellaro)
endif()
install(FILES man/vellaro.1 man/vldiag.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Every sample site under examples/ (share/vellaro/site, ...).
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vellaro PATTERN .gitignore EXCLUDE)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DOCDIR})  # README.md links into docs/

# The systemd template unit, instance = port. Relative to the prefix:
# /usr/lib/systemd/system for the package, /usr/local/lib/systemd/system for a
# local install (systemd reads both), DIR/lib/systemd/system for --prefix DIR.
set(VELLARO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE PATH
    "Where the systemd unit vellaro@.service is installed (relative: under the prefix)")
set(VELLARO_INSTALLED_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/vellaro")
configure_file(packaging/vellaro@.service.in ${CMAKE_BINARY_DIR}/packaging/vellaro@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vellaro@.service DESTINATION ${VELLARO_SYSTEMD_UNIT_DIR})
install(FILES packaging/vellaro@.socket DESTINATION ${VELLARO_SYSTEMD_UNIT_DIR})

# Configuration: the rotation of the access logs and audit files (postrotate:
# SIGHUP reopens them) and /etc/vellaro with a commented example of a port's
# option words. The package (prefix /usr) puts them in /etc; any other prefix
# keeps them under it (etc/), so that an install stays inside its prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VELLARO_CONFIG_DIR /etc)
else()
  set(VELLARO_CONFIG_DIR ${CMAKE_INSTALL_SYSCONFDIR})
endif()
install(FILES packaging/logrotate.vellaro DESTINATION ${VELLARO_CONFIG_DIR}/logrotate.d RENAME vellaro)
install(FILES packaging/70.env.example DESTINATION ${VELLARO_CONFIG_DIR}/vellaro)

# The package's copyright file and its changelog, compressed as Debian wants it.
install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(VELLARO_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
execute_process(COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
                OUTPUT_FILE ${VELLARO_CHANGELOG})
install(FILES ${VELLARO_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vellaro maintainers <maintainers@vellaro.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Gopher server with an operator window and REXX filters")
set(CPACK_PACKAGE_DESCRIPTION
    "Vellaro serves the Gopher protocol on one TCP port. Every request goes to a
REXX filter that the site writes, which answers with a file, a text or a
control request. It keeps an audit file, ends stalled transactions, and shows
its counts in a small window; without a display it runs as a service
(vellaro@<port>.service).")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The programs go in stripped: no debug information in the package.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libregina3 (>= 3.6), libssl3 (>= 3.0), libmagic1 (>= 1:5.44), libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), fonts-dejavu-core, adduser")
# The regina command, to try a filter by hand; the server needs only the library.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "regina-rexx")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "curl, lynx, gopher")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
