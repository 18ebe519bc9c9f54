# The manual page, the installed documentation, and the Debian package built
# with CPack's DEB generator. scripts/build-deb builds the package the way it
# is meant to be shipped: dynamically linked, with Debian's hardening flags.

include(GNUInstallDirs)
find_program(GZIP_EXECUTABLE gzip REQUIRED)

# The changelog's newest entry names the version the package carries, so a
# new project version needs an entry of its own.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog DIRSERVE_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT DIRSERVE_CHANGELOG_TOP MATCHES "^dirserve \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${DIRSERVE_CHANGELOG_TOP}\": "
    "add an entry for version ${PROJECT_VERSION}")
endif()

# Compressed as Debian wants them (-9, no name or time stamp inside); man
# reads them so as well after a plain cmake --install.
set(DIRSERVE_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/doc)
configure_file(${PROJECT_SOURCE_DIR}/man/dirserve.1.in ${DIRSERVE_DOC_DIR}/dirserve.1 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${DIRSERVE_DOC_DIR}/changelog COPYONLY)
add_custom_command(
  OUTPUT ${DIRSERVE_DOC_DIR}/dirserve.1.gz ${DIRSERVE_DOC_DIR}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nkf dirserve.1 changelog
  DEPENDS ${DIRSERVE_DOC_DIR}/dirserve.1 ${DIRSERVE_DOC_DIR}/changelog
  WORKING_DIRECTORY ${DIRSERVE_DOC_DIR}
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${DIRSERVE_DOC_DIR}/dirserve.1.gz ${DIRSERVE_DOC_DIR}/changelog.gz)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS dirserve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripping install (cmake --install --strip, and the package) also drops
# the .comment and .note sections, which tell nothing at run time.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/dirserve\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${DIRSERVE_DOC_DIR}/dirserve.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The installed README is the user's; README.md speaks to the developer.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.user DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${DIRSERVE_DOC_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(DIRSERVE_MAINTAINER "Seed 39a1e058 maintainers <maintainers@users.noreply.c-seed-39a1e058.example>"
  CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dirserve)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DIRSERVE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serve the current directory over HTTP and open it in the browser")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "dirserve serves the directory it is started in over HTTP/1.x on the first\n"
  "free port from 8000 and opens the desktop's browser at it. Directories get\n"
  "an HTML listing or their index.html; files are sent with their media type,\n"
  "Last-Modified, conditional requests and byte ranges, so videos seek and\n"
  "downloads resume. Ctrl+C or SIGTERM stops it gracefully.\n"
  "\n"
  "It listens on all addresses and follows symbolic links: use it on networks\n"
  "you trust.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the binary's shared libraries, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The browser is opened through xdg-open; serving works without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
