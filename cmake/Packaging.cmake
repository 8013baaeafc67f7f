# A Debian package of the installed layout (`cpack -G DEB` in the build folder):
#   /usr/bin/KeePassToVLT, /usr/bin/kdb2vlt, /usr/lib/keepass/KeePassLibC32.so,
#   the desktop file, the icons and the manual page.
# The run-time dependencies come from dpkg-shlibdeps (package dpkg-dev), so they
# follow what the binaries really link (Qt, libcurl, libgcrypt, the C++ runtime).
set(CPACK_PACKAGE_NAME keepasstovlt)
set(CPACK_PACKAGE_VENDOR "KeePassToVLT developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Move the entries of a KeePass 1.x or 2 database into a Vaultora vault")
set(CPACK_PACKAGE_DESCRIPTION
    "KeePassToVLT reads a KeePass 1.x (.kdb) or KeePass 2 (.kdbx) database with its own KeePass library and stores \
every ticked entry, with its attachments, in a safebox of a Vaultora password-vault server. It brings a desktop window \
with a preview grid (KeePassToVLT) and a command-line front end (kdb2vlt).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KeePassToVLT developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# xdg-open starts the browser from the TLS notice; useful, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")

include(CPack)
