# Packages of the install tree, made by `cpack` in the build folder: a Debian package
# (ruz3iva_<version>_<arch>.deb, installing under /usr) and a .tar.gz of the same files.
# The version is the project's; the maintainer can be set with -DPLK_PACKAGE_MAINTAINER=...

# The default is a placeholder under example.org (a domain reserved for examples): whoever builds
# the package for others names themselves.
set(plk_default_maintainer "ruz3iva developers <ruz3iva@example.org>")
set(PLK_PACKAGE_MAINTAINER "${plk_default_maintainer}"
    CACHE STRING "Maintainer named in the Debian package (Name <address>)")
# Build folders made before kept the earlier default, whose host is no domain.
if(PLK_PACKAGE_MAINTAINER STREQUAL "ruz3iva developers <ruz3iva@invalid>")
  set_property(CACHE PLK_PACKAGE_MAINTAINER PROPERTY VALUE "${plk_default_maintainer}")
endif()

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME ruz3iva)
set(CPACK_PACKAGE_VENDOR "the ruz3iva developers")
set(CPACK_PACKAGE_CONTACT "${PLK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "build, list and import dynamically loadable modules for 32-bit i386 programs")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "ruz3iva links COFF objects and archives with the GNU linker of an i386 COFF\n"
       "tool chain and writes dynamically loadable modules (extended and legacy) from\n"
       "the result. It lists the exports, unresolved symbols and dependencies of\n"
       "existing modules and makes static import libraries for them. Its CMake\n"
       "package (find_package(ruz3iva)) builds modules in CMake projects.")

# The programs without their symbols and debugging sections, as distributions ship them.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLK_PACKAGE_MAINTAINER}")
# The libraries the tool was linked with, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool runs the i686 COFF linker, assembler and archiver (and the C compiler for -Y), and
# modules are compiled with that tool chain; any tool chain that meets its needs will do, so it is
# recommended rather than required. Host programs that link the 32-bit loader need gcc -m32.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "binutils-mingw-w64-i686, gcc-mingw-w64-i686, g++-mingw-w64-i686")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gcc-multilib, cmake, make")

include(CPack)
