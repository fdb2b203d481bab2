# The installed tree and its Debian package. The tree works wherever it is put:
#   bin/                       brimvault-worker, brimvault-host
#   lib/brimvault/             the host's and the module's shared libraries
#   lib/brimvault/plugins/     the module, which the host loads from here
#   share/brimvault/           the example scenes, the demo job and the docs
# Every program and library finds the others through a RUNPATH relative to itself.

set(BRIMVAULT_INSTALL_LIB lib/brimvault)
set(BRIMVAULT_INSTALL_PLUGINS ${BRIMVAULT_INSTALL_LIB}/plugins)
set(BRIMVAULT_INSTALL_SHARE share/brimvault)

set_target_properties(brimvault-worker brimvault-host PROPERTIES
                      INSTALL_RPATH "$ORIGIN/../${BRIMVAULT_INSTALL_LIB}")
set_target_properties(brimvault_platform brimvault_host_runtime brimvault_host_script PROPERTIES
                      INSTALL_RPATH "$ORIGIN")
set_target_properties(Brimvault PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(TARGETS brimvault-worker brimvault-host RUNTIME DESTINATION bin)
install(TARGETS brimvault_platform brimvault_host_runtime brimvault_host_script
        LIBRARY DESTINATION ${BRIMVAULT_INSTALL_LIB} NAMELINK_SKIP)
install(TARGETS Brimvault LIBRARY DESTINATION ${BRIMVAULT_INSTALL_PLUGINS})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${BRIMVAULT_INSTALL_SHARE}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${BRIMVAULT_INSTALL_SHARE}/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${BRIMVAULT_INSTALL_SHARE}/docs)

# ./dev package: cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME brimvault)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_version.cmake.in
               ${CMAKE_BINARY_DIR}/package_version.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package_version.cmake)
set(CPACK_PACKAGE_VENDOR Brimvault)
set(CPACK_PACKAGE_CONTACT "Brimvault developers <brimvault@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Render-node bridge: the Brimvault module, a stand-in host and a farm worker")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Dependencies come from the shared libraries the programs need; our own libraries are found
# in the package's private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_LIBRARY_OUTPUT_DIRECTORY} ${BRIMVAULT_PLUGIN_DIR})
set(CPACK_GENERATOR DEB)
include(CPack)
