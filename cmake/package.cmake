# The Debian package: pelix, pelix-cli, the catalogue reader and pelix-cli's thumbnailer module in
# /usr/lib/pelix (the programs linked from /usr/bin), the desktop entry, the metainfo, the icon and
# the manual page.
set(CPACK_PACKAGE_NAME pelix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pelix developers")
set(CPACK_PACKAGE_CONTACT "Pelix developers" CACHE STRING "The package's Maintainer field")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "picture gallery catalogue search and downloader")
set(CPACK_PACKAGE_DESCRIPTION
    "Pelix searches a local catalogue of picture galleries (a data.mdb file)
by a keyword in their titles and downloads every picture of the galleries
found into a dated folder, several at a time. The window, pelix, speaks
Simplified Chinese; pelix-cli does the same from a terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PELIX_HOMEPAGE})
# Libraries the programs link come from dpkg-shlibdeps; what is loaded at run time is named here:
# libcurl (loaded by the first transfer, see platform/curllibrary.cpp), and Qt's plugins and
# translations: the display, the SVG icon, the Chinese button texts, the SQLite driver of the run
# record, and the WebP (and other) picture readers of the preview.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4, qt6-qpa-plugins, libqt6svg6, qt6-translations-l10n, libqt6sql6-sqlite, qt6-image-formats-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
include(CPack)
