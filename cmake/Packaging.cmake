# A Debian package from the build tree: `cpack -G DEB` in the build folder.
# It holds what `cmake --install` puts in a prefix, under /usr, and depends on
# the distribution's own packages for every library the programs load, as
# dpkg-shlibdeps finds them.

set(CPACK_PACKAGE_NAME quenda)
set(CPACK_PACKAGE_VENDOR "The Halvane Ostrel Vantle Quenda project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "internet radio player with a bit-exact block-wise filter chain")
set(CPACK_PACKAGE_INSTALL_DIRECTORY quenda)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
# quenda_<version>_<architecture>.deb, as Debian names its packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A mail host Debian's checker takes for one (it refuses "localhost"); the
# project has no mailbox, and ".invalid" says so.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Halvane Ostrel Vantle Quenda project <quenda@quenda.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Below the summary line; CPack indents it the way the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Halvane Ostrel Vantle Quenda plays a station from a favourites playlist
through a heavy block-wise signal chain: 90-second blocks, a shifted-sinc
FIR that doubles the frame rate and a 9801 Hz biquad low-pass, all in plain
IEEE double precision, on the sound card's hardware device through ALSA.

Also contains quenda-render, which plays a file or a stream through the same
chain into a WAV file.")
# Every library the programs load comes from the distribution; the player's
# own memory library is inside the package and found through the run path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/bin")
# The window asks for Arial; Liberation Sans has the same measures.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-liberation2)

# Every Debian package documents itself in /usr/share/doc/<package>: its
# copyright (the project's terms and those of the libraries it is linked
# with) and its changelog, compressed as Debian's policy asks (gzip -9, no
# name or time stamp, so that the same changelog gives the same bytes).
set(QUENDA_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
file(STRINGS ${QUENDA_DEBIAN_DIR}/changelog QUENDA_CHANGELOG_TOP LIMIT_COUNT 1)
# Read here, so a new entry configures the build anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUENDA_DEBIAN_DIR}/changelog)
if(NOT QUENDA_CHANGELOG_TOP MATCHES "^quenda \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with \"${QUENDA_CHANGELOG_TOP}\": "
    "give version ${PROJECT_VERSION} an entry at its top")
endif()
set(QUENDA_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${QUENDA_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND gzip -9 -n -c ${QUENDA_DEBIAN_DIR}/changelog > ${QUENDA_CHANGELOG_GZ}
  DEPENDS ${QUENDA_DEBIAN_DIR}/changelog
  VERBATIM)
add_custom_target(quenda_changelog ALL DEPENDS ${QUENDA_CHANGELOG_GZ})
install(FILES ${QUENDA_DEBIAN_DIR}/copyright ${QUENDA_CHANGELOG_GZ} DESTINATION ${QUENDA_INSTALL_DATADIR}/doc/quenda)

# What software centres show of the player: the AppStream metainfo, named
# after the component's id, which must never change once published. The
# project has no domain of its own yet, so the id and the web address stand
# under ".invalid", as the maintainer's address does; a release that is
# published on the web sets QUENDA_WEB to where the README's pictures are
# served (the screenshots' addresses are QUENDA_WEB/docs/<picture>).
set(QUENDA_APPSTREAM_ID invalid.quenda.quenda)
set(QUENDA_WEB "https://quenda.invalid" CACHE STRING "The project's web address, under which docs/ is served")
set(QUENDA_METAINFO_IN ${PROJECT_SOURCE_DIR}/player/shell/desktop/quenda.metainfo.xml.in)
# Its newest release is this version, dated as the changelog's top entry.
file(STRINGS ${QUENDA_DEBIAN_DIR}/changelog QUENDA_CHANGELOG_DATE REGEX "^ -- " LIMIT_COUNT 1)
if(NOT QUENDA_CHANGELOG_DATE MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/debian/changelog: no date in \"${QUENDA_CHANGELOG_DATE}\"")
endif()
set(QUENDA_DAY ${CMAKE_MATCH_1})
set(QUENDA_YEAR ${CMAKE_MATCH_3})
set(QUENDA_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND QUENDA_MONTHS "${CMAKE_MATCH_2}" QUENDA_MONTH)
math(EXPR QUENDA_MONTH "${QUENDA_MONTH} + 1")
string(REGEX REPLACE "^([0-9])$" "0\\1" QUENDA_MONTH "${QUENDA_MONTH}")
string(REGEX REPLACE "^([0-9])$" "0\\1" QUENDA_DAY "${QUENDA_DAY}")
set(QUENDA_RELEASE_DATE "${QUENDA_YEAR}-${QUENDA_MONTH}-${QUENDA_DAY}")
file(READ ${QUENDA_METAINFO_IN} QUENDA_METAINFO_TEXT)
string(REGEX MATCH "<release [^>]*>" QUENDA_NEWEST_RELEASE "${QUENDA_METAINFO_TEXT}")
if(NOT QUENDA_NEWEST_RELEASE STREQUAL "<release version=\"${PROJECT_VERSION}\" date=\"${QUENDA_RELEASE_DATE}\">")
  message(FATAL_ERROR "${QUENDA_METAINFO_IN}: the first release is \"${QUENDA_NEWEST_RELEASE}\"; "
    "give version ${PROJECT_VERSION} of ${QUENDA_RELEASE_DATE} (the changelog's) an entry at the top of <releases>")
endif()
set(QUENDA_METAINFO ${CMAKE_BINARY_DIR}/doc/${QUENDA_APPSTREAM_ID}.metainfo.xml)
configure_file(${QUENDA_METAINFO_IN} ${QUENDA_METAINFO} @ONLY)
install(FILES ${QUENDA_METAINFO} DESTINATION ${QUENDA_INSTALL_DATADIR}/metainfo)

include(CPack)
