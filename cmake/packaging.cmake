# Debian packages. In a build directory, `cpack` makes two:
#   brivana          the application, its desktop entry and its icons
#   brivana-server   the reference support server, its console pages and a systemd unit
# Build a normal (not testing) configuration for them. The application's own install() rules name
# no component, so the client package is the default one ("Unspecified"): whatever the client
# installs goes into it.
include(GNUInstallDirs)

set(BRIVANA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

if(BRIVANA_BUILD_APP)
  install(FILES ${BRIVANA_PACKAGING_DIR}/com.brivana.desktop.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT Unspecified)
  foreach(size 32 64 128 256 512)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/brivana-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      RENAME brivana.png COMPONENT Unspecified)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brivana COMPONENT Unspecified)
endif()

if(BRIVANA_BUILD_SERVER)
  install(TARGETS brivana-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  # The compiled-in console and page folders point into the source tree; the unit names the
  # installed ones.
  if(EXISTS ${PROJECT_SOURCE_DIR}/server/console)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/server/console/
      DESTINATION ${CMAKE_INSTALL_DATADIR}/brivana-server/console COMPONENT server)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/pages/rtc.js
    DESTINATION ${CMAKE_INSTALL_DATADIR}/brivana-server/pages COMPONENT server)
  install(FILES ${BRIVANA_PACKAGING_DIR}/brivana-server.service
    DESTINATION lib/systemd/system COMPONENT server)
  install(FILES ${BRIVANA_PACKAGING_DIR}/brivana-server.default
    DESTINATION /etc/default RENAME brivana-server COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/server/README.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brivana-server COMPONENT server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brivana)
set(CPACK_PACKAGE_VENDOR "Brivana")
set(CPACK_PACKAGE_CONTACT "Brivana <soporte@brivana.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://brivana.com")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL)
if(BRIVANA_BUILD_APP)
  list(APPEND CPACK_COMPONENTS_ALL Unspecified)
endif()
if(BRIVANA_BUILD_SERVER)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME brivana)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SECTION net)
# Desktop menus and icon caches pick the files up through Debian's own triggers.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS "hicolor-icon-theme")
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "remote-support client
Brivana joins a support session that a technician has opened: the person
types the nine-digit code, their name and their consent, then talks with the
technician by voice and chat and shares the screen when they choose. The
technician controls the computer only if the person allows it, while a red
always-on-top bar offers to stop it at once.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME brivana-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${BRIVANA_PACKAGING_DIR}/server-debian/postinst
  ${BRIVANA_PACKAGING_DIR}/server-debian/prerm
  ${BRIVANA_PACKAGING_DIR}/server-debian/postrm
  ${BRIVANA_PACKAGING_DIR}/server-debian/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "reference support server for Brivana
A small support server for the Brivana client: technicians sign in to its
console, create sessions with a nine-digit code and take clients from the
waiting line; both sides exchange chat, files and the signals that set up
their peer connection. It keeps everything in one SQLite file and speaks
plain HTTP on loopback: put a TLS proxy in front of it for real clients.")

include(CPack)
