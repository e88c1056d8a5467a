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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Halvane Ostrel Vantle Quenda project <quenda@localhost>")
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

include(CPack)
