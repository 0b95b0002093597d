# What `make install` puts beside the programs, and the Debian package made of
# it all (`make package`: CPack's DEB generator on a Release build with the
# prefix /usr). The programs' own install rules are with their targets.

# Shell completion: bash-completion's folder, and the zsh folder Debian's zsh
# searches for the prefix (vendor-completions for /usr, site-functions
# elsewhere). Decided when the tree is configured.
set(VORLAX_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(default_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(default_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
set(VORLAX_ZSH_COMPLETION_DIR ${default_zsh_dir} CACHE STRING
  "Where the zsh completion _vorlax is installed, relative to the prefix")
install(FILES docs/completion/vorlax.bash DESTINATION ${VORLAX_BASH_COMPLETION_DIR} RENAME vorlax)
install(FILES docs/completion/_vorlax DESTINATION ${VORLAX_ZSH_COMPLETION_DIR})

# The documents: the long-form manual, the copyright file and the changelog,
# which must name the version being built.
file(STRINGS packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^vorlax \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: its first entry is '${changelog_head}', but the project is "
    "version ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} at its top")
endif()
set(VORLAX_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${VORLAX_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${VORLAX_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${VORLAX_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the changelog")
add_custom_target(vorlax_changelog ALL DEPENDS ${VORLAX_CHANGELOG_GZ})
install(FILES docs/manual.md packaging/copyright ${VORLAX_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlax)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware tool: boot settings records, signed OTA packages, serial updates")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_SOURCE_DIR}/packaging/description.txt)
set(VORLAX_PACKAGE_MAINTAINER "Vorlax maintainers <maintainers@users.noreply.c-seed-8afe6675.example>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORLAX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies as dpkg-shlibdeps finds them in the programs; bash reads the
# completion file only through bash-completion.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
