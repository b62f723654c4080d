# Which folders of the product own which library from outside the tree (cmake/Layering.cmake
# checks it): a file of the product includes a header of one only in a folder that owns it, and a
# target links one only when its folder owns it. A header that is neither the standard library's,
# the system's (platform/ only) nor listed here is refused in the product; so is a link to a
# library not listed here. Tools, tests and benchmarks may use anything.
#
# pn_third_party(NAME [HEADERS prefix...] [LINKS item...] FOLDERS pattern...)
#   HEADERS: the beginnings of its header names (`curl/` stands for <curl/...>); LINKS: the
#   link items as targets name them (imported targets, library names); FOLDERS: folders as in
#   PN_LAYERS ("X/*" is X and every folder below it).
#
# Folders above platform/ that keep a library of their own, and why:
#  - src/common/ranger: the segmented downloader drives libcurl's multi interface itself (its
#    transfer loop is the product's core), hashes with OpenSSL's digests and inflates with zlib;
#    the handles come from platform/net, which applies the transport policy.
#  - src/common/webclient: the backend client's request and response on platform/net's handles.
#  - src/common/sqlite: the product's own database file (SQLiteCpp over sqlite3).
#  - analytics_sdk/report and its utils/: the SDK is shipped apart from the installer and keeps its
#    own crypto (AES, RSA, digests), its gzip and its request store.
#  - src/common/base, src/common/report: CPUID, until the machine facts move into platform/.

# The general-purpose libraries: formatting, JSON values, threads.
pn_third_party(fmt HEADERS fmt/ LINKS PkgConfig::fmt
  FOLDERS platform/* libs/* src/* analytics_sdk/*)
pn_third_party(nlohmann_json HEADERS nlohmann/ LINKS PkgConfig::nlohmann_json
  FOLDERS platform/* libs/* src/* analytics_sdk/*)
pn_third_party(threads LINKS Threads::Threads
  FOLDERS platform/* libs/* src/* analytics_sdk/*)

# Transfers and crypto.
pn_third_party(curl HEADERS curl/ LINKS PkgConfig::libcurl
  FOLDERS platform/net platform/winhttp src/common/ranger src/common/webclient)
pn_third_party(openssl HEADERS openssl/ LINKS PkgConfig::openssl PkgConfig::libcrypto
  FOLDERS platform/net src/common/ranger analytics_sdk/report analytics_sdk/report/utils)
pn_third_party(libproxy HEADERS proxy.h LINKS PkgConfig::libproxy-1.0 FOLDERS platform/winhttp)

# Compression and archives.
pn_third_party(zlib HEADERS zlib.h LINKS PkgConfig::zlib
  FOLDERS platform/archive/pn7z src/common/ranger analytics_sdk/report/utils)
pn_third_party(libarchive HEADERS archive.h archive_entry.h LINKS PkgConfig::libarchive
  FOLDERS platform/archive/pn7z platform/ui_kit)
pn_third_party(lzma HEADERS lzma.h LINKS PkgConfig::liblzma FOLDERS platform/archive/pn7z)
pn_third_party(bzip2 HEADERS bzlib.h LINKS BZip2::BZip2 FOLDERS platform/archive/pn7z)

# Stores.
pn_third_party(sqlite HEADERS sqlite3.h SQLiteCpp/ LINKS SQLiteCpp PkgConfig::sqlite3
  FOLDERS platform/registry src/common/sqlite analytics_sdk/report)

# The desktop: windows, fonts, images, layouts, notifications, the display.
pn_third_party(sdl HEADERS SDL LINKS PkgConfig::sdl2 PkgConfig::SDL2_ttf PkgConfig::SDL2_image
  FOLDERS platform/ui_kit platform/clipboard)
pn_third_party(pugixml HEADERS pugixml LINKS PkgConfig::pugixml FOLDERS platform/ui_kit)
pn_third_party(libnotify HEADERS libnotify/ LINKS PkgConfig::libnotify FOLDERS platform/toast)
pn_third_party(x11 HEADERS X11/ LINKS PkgConfig::x11 FOLDERS platform/display)

# The system's own services and the compiler's intrinsics.
pn_third_party(systemd HEADERS systemd/ LINKS PkgConfig::libsystemd FOLDERS platform/journal)
pn_third_party(netlink HEADERS netlink/ LINKS PkgConfig::libnl-genl-3.0 FOLDERS platform/wlan)
pn_third_party(dl LINKS dl FOLDERS platform/crash platform/dynlib)
pn_third_party(rt LINKS rt FOLDERS platform/shm)
# The sanitizers' interfaces: annotations of the shared-memory locks, the leak check at the end.
pn_third_party(sanitizer_interfaces HEADERS sanitizer/ FOLDERS platform/shm platform/process)
pn_third_party(cpuid HEADERS cpuid.h FOLDERS platform/facts)
