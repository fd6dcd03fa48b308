# Installation layout and the Debian package (CPack, DEB generator).
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for a package: settings then go
# to /etc/nimbret, the data directory to /var/lib/nimbret and the unit to
# /lib/systemd/system; with another prefix they stay below it.
include(GNUInstallDirs)

set(NIMBRET_SETTINGS_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/nimbret)
set(NIMBRET_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/nimbret)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(NIMBRET_UNIT_DIR /lib/systemd/system)
else()
  set(NIMBRET_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
# Set the real contact of whoever publishes the packages.
set(NIMBRET_MAINTAINER "nimbret-dht developers <maintainers@nimbret-dht.example.org>"
  CACHE STRING "Maintainer field of the Debian package and its changelog")

set(pkg ${PROJECT_BINARY_DIR}/packaging)
configure_file(packaging/nimbret-dht.service.in ${pkg}/nimbret-dht.service @ONLY)
foreach(script postinst prerm postrm conffiles changelog)
  configure_file(packaging/${script}.in ${pkg}/${script} @ONLY)
endforeach()
file(CHMOD ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The service's working directory holds a link to the settings.
file(CREATE_LINK ${NIMBRET_SETTINGS_DIR}/settings.conf ${pkg}/settings.conf.link SYMBOLIC)
# Debian wants the changelog and manual pages compressed, without a time
# stamp in them.
set(compressed ${pkg}/changelog.gz)
add_custom_command(OUTPUT ${pkg}/changelog.gz
  COMMAND gzip -9 -n -c ${pkg}/changelog > ${pkg}/changelog.gz
  DEPENDS ${pkg}/changelog)
foreach(page nimbret nimbret-dht nimbret-id)
  add_custom_command(OUTPUT ${pkg}/${page}.1.gz
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${pkg}/${page}.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1)
  list(APPEND compressed ${pkg}/${page}.1.gz)
endforeach()
add_custom_target(nimbret-docs ALL DEPENDS ${compressed})

install(TARGETS nimbret-dht nimbret-id nimbret-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${pkg}/nimbret.1.gz ${pkg}/nimbret-dht.1.gz ${pkg}/nimbret-id.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/settings.conf DESTINATION ${NIMBRET_SETTINGS_DIR})
install(FILES ${pkg}/nimbret-dht.service DESTINATION ${NIMBRET_UNIT_DIR})
install(FILES ${pkg}/settings.conf.link DESTINATION ${NIMBRET_STATE_DIR} RENAME settings.conf)
install(FILES packaging/copyright ${pkg}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/nimbret-dht)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbret-dht)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${NIMBRET_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "node of a Chord distributed hash table for small boards")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "nimbret-dht keeps string key/value pairs on a ring of nodes (identifiers
0 to 512), one file per key, with copies on the next nodes, and hands them
over when nodes join and leave. Nodes talk HTTP/1.1 to each other.
.
The package runs the node as a systemd service under its own user, with
its settings in /etc/nimbret and its data in /var/lib/nimbret, and brings
the nimbret command-line client and nimbret-id.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm ${pkg}/conffiles)
set(CPACK_STRIP_FILES ON)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
