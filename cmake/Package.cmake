# `cpack -G DEB` in the build directory: one Debian package with the library, the stand-in
# agent services, the headers, the CMake and pkg-config files, the command, its manual page and
# its systemd unit, under /usr, with the dependencies dpkg-shlibdeps finds.
set(CPACK_PACKAGE_NAME filewatch)
set(CPACK_PACKAGE_VENDOR filewatch)
set(CPACK_PACKAGE_CONTACT "filewatch developers <filewatch@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file watching library for a host security agent, and the filewatch command")
set(CPACK_PACKAGE_DESCRIPTION
  "Watches web directory trees with inotify and marked files, mounts and containers with fanotify, for a host security agent that loads the library into its own process. Includes a stand-in implementation of the agent services and the filewatch command, which prints one line per event.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The command needs the package's own libraries; dpkg-shlibdeps finds them in the package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
