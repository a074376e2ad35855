# Installing and the Debian package: the two programs, the menu entry, the icon, and the
# autostart entry as a template (opening at login is the user's choice, written by the
# application itself, so nothing goes to /etc/xdg/autostart).
include(GNUInstallDirs)
# cpack installs the two programs only; the package check builds them itself, not every suite.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS vantry vantry-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vantry.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/vantry.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vantry-autostart.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vantry)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(VANTRY_MAINTAINER "Vantry <support@vantry.app>" CACHE STRING
  "The Debian package's maintainer, \"Name <address>\"")

# Debian wants a changelog in every package, compressed as its tools would.
string(TIMESTAMP VANTRY_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
  ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantry)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VANTRY_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "makes an iPhone running Vantry appear as a disk")
set(CPACK_PACKAGE_DESCRIPTION
  "Vantry finds an iPhone running the Vantry app on the USB cable,
pairs with it and mounts its files as a folder. When the cable is pulled
it carries on over Wi-Fi, and it resumes broken transfers. A tray icon
shows the connection and the live throughput; files dropped on its window
are copied to the phone at full cable speed.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VANTRY_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vantry.app")
# The libraries the programs link, found by dpkg-shlibdeps; the tools they start; the
# phone's library, opened at run time when there is one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, usbmuxd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libimobiledevice6")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
