# The program as users get it, and the makers' tools as a Debian package.
#
#   cmake --build BUILD --target bundle      BUILD/bundle/vexa-VERSION-linux-ARCH{/,.tar.gz}
#   (cd BUILD && cpack)                      BUILD/vexa-tools_VERSION-1_ARCH.deb

# --- the bundle (packaging/bundle.sh) -----------------------------------------
set(VEXA_QT_PREFIX "${QT6_INSTALL_PREFIX}")
if(NOT VEXA_QT_PREFIX)
  # Qt6_DIR is PREFIX/lib/<multiarch>/cmake/Qt6 on Debian.
  get_filename_component(VEXA_QT_PREFIX "${Qt6_DIR}/../../../.." ABSOLUTE)
endif()
add_custom_target(bundle
  COMMAND ${CMAKE_COMMAND} -E env VEXA_BUILD_DIR=${CMAKE_BINARY_DIR}
          VEXA_QT_PLUGIN_DIR=${VEXA_QT_PREFIX}/${QT6_INSTALL_PLUGINS}
          VEXA_QT_TRANSLATIONS_DIR=${VEXA_QT_PREFIX}/${QT6_INSTALL_TRANSLATIONS}
          bash ${PROJECT_SOURCE_DIR}/packaging/bundle.sh ${CMAKE_BINARY_DIR}/bundle
  DEPENDS vexa
  USES_TERMINAL
  COMMENT "Bundling the setup program into ${CMAKE_BINARY_DIR}/bundle")

# --- the makers' package: vexa-tools -----------------------------------------
include(GNUInstallDirs)
set(VEXA_TOOLS_DATA ${CMAKE_INSTALL_DATADIR}/vexa-tools)
set(VEXA_TOOLS_DOC ${CMAKE_INSTALL_DATADIR}/doc/vexa-tools)
set(VEXA_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packaging)

# Manual pages and the changelog compressed as Debian wants them (no time
# stamp, best compression).
set(VEXA_PACKAGE_GZ)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "${VEXA_MAKER_NAME} <packages@vexa.example>"
    CACHE STRING "Maintainer of the vexa-tools package")
# SOURCE_DATE_EPOCH, when set, makes the date reproducible.
string(TIMESTAMP VEXA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(source man/vexa-publish.1 man/vexa.1 debian/changelog)
  get_filename_component(name ${source} NAME)
  set(in ${PROJECT_SOURCE_DIR}/packaging/${source})
  if(name STREQUAL "changelog")
    configure_file(${in} ${VEXA_PACKAGE_DIR}/changelog @ONLY)
    set(in ${VEXA_PACKAGE_DIR}/changelog)
  endif()
  add_custom_command(OUTPUT ${VEXA_PACKAGE_DIR}/${name}.gz
    COMMAND sh -c "gzip -9 -n -c '${in}' > '${VEXA_PACKAGE_DIR}/${name}.gz'"
    DEPENDS ${in} VERBATIM)
  list(APPEND VEXA_PACKAGE_GZ ${VEXA_PACKAGE_DIR}/${name}.gz)
endforeach()
add_custom_target(vexa_package_docs ALL DEPENDS ${VEXA_PACKAGE_GZ})

install(TARGETS vexa-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${VEXA_PACKAGE_DIR}/vexa-publish.1.gz ${VEXA_PACKAGE_DIR}/vexa.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${VEXA_TOOLS_DOC}
        COMPONENT tools)
install(FILES ${VEXA_PACKAGE_DIR}/changelog.gz DESTINATION ${VEXA_TOOLS_DOC}
        RENAME changelog.Debian.gz COMPONENT tools)
# The serve scripts find their templates and common.sh by relative paths, so
# the folders keep the source tree's shape.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/nginx ${PROJECT_SOURCE_DIR}/tools/servers
                  ${PROJECT_SOURCE_DIR}/tools/dev-ca
        DESTINATION ${VEXA_TOOLS_DATA} COMPONENT tools
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        REGEX "[-]serve[.]sh$|issue-server-cert[.]sh$|[.]py$"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/publish/upload.sh
        DESTINATION ${VEXA_TOOLS_DATA}/publish COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${VEXA_MAKER_NAME}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL tools)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publisher and server tools for Vexa update sites")
# Below the summary line; CPack indents it and marks the empty line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vexa-publish turns a release folder of the Vexa application into a static
update site (version answer, signed file list with MD5 digests, every file
plain and gzipped) with cache rules for nginx, Apache and lighttpd, and
makes and rotates the release signing keys.

Also included: the nginx, Apache, lighttpd and CDN edge configurations with
their serve scripts, the server certificate helper, the replicated-storage
upload script, and the manual page of the setup program's console options.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The certificate helper runs openssl; the serve scripts run bash and nginx.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nginx-light | nginx")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "apache2, lighttpd, lighttpd-mod-openssl, varnish, hitch, python3, rclone, minisign")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
