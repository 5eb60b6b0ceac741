# Installing the tool (`make install`, `cmake --install`) and its Debian package
# (`make package`, CPack). Every destination is relative to the install prefix, so that
# `cmake --install --prefix` and DESTDIR both apply.
include(GNUInstallDirs)

# udev reads <prefix>/lib/udev/rules.d for /usr and /usr/local (not the multiarch library
# folder GNUInstallDirs may name).
set(ARVEX_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes (relative to the prefix, or absolute)")

set(ARVEX_RESOURCES ${PROJECT_SOURCE_DIR}/resources)
set(ARVEX_METAINFO_ID com.kestova.arvex_firmware_update)

install(TARGETS arvex-firmware-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tool)
install(FILES ${ARVEX_RESOURCES}/udev/70-arvex-tessaro.rules
        DESTINATION ${ARVEX_UDEV_RULES_DIR} COMPONENT tool)
install(FILES ${ARVEX_RESOURCES}/arvex-firmware-update.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tool)
install(FILES ${ARVEX_RESOURCES}/metainfo/${ARVEX_METAINFO_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT tool)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${ARVEX_RESOURCES}/icons/hicolor/${size}x${size}/apps/arvex-firmware-update.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          COMPONENT tool)
endforeach()
install(FILES ${ARVEX_RESOURCES}/completion/arvex-firmware-update
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)

# The man page, from its scdoc source, compressed as Debian ships man pages.
find_program(ARVEX_SCDOC scdoc REQUIRED)
find_program(ARVEX_GZIP gzip REQUIRED)
set(ARVEX_MAN_PAGE ${PROJECT_BINARY_DIR}/man/arvex-firmware-update.1.gz)
add_custom_command(
  OUTPUT ${ARVEX_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND sh -c "'${ARVEX_SCDOC}' < '${ARVEX_RESOURCES}/man/arvex-firmware-update.1.scd' | '${ARVEX_GZIP}' -9n > '${ARVEX_MAN_PAGE}'"
  DEPENDS ${ARVEX_RESOURCES}/man/arvex-firmware-update.1.scd
  COMMENT "Man page arvex-firmware-update(1)"
  VERBATIM)
add_custom_target(arvex-man-page ALL DEPENDS ${ARVEX_MAN_PAGE})
install(FILES ${ARVEX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

# ---- The Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};tool;/")
set(CPACK_PACKAGE_NAME arvex-firmware-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestova)
set(CPACK_PACKAGE_CONTACT "Kestova <support@kestova.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "firmware update tool for the Arvex Tessaro mouse and its receiver")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Brings the Arvex Tessaro wireless gaming mouse and its USB receiver to firmware
package ${PROJECT_VERSION}, in a window or in the terminal, with a device listing,
exit codes and a JSON report for scripts, and a udev rule that lets the logged-in
user reach the devices.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links (Qt 6, libudev, ...) as dpkg-shlibdeps finds them, and
# udev for the rule.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "udev")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/postinst.in ${PROJECT_BINARY_DIR}/debian/postinst
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/postrm.in ${PROJECT_BINARY_DIR}/debian/postrm
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/debian/postinst;${PROJECT_BINARY_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
