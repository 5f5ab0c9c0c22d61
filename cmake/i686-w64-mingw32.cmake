# Toolchain file for modules: the GNU i686 COFF compilers (Debian: gcc-mingw-w64-i686,
# g++-mingw-w64-i686, binutils-mingw-w64-i686), and the tool settings ruz3iva needs with them.
#   cmake -S <project> -B <build> -DCMAKE_TOOLCHAIN_FILE=<this file, by its full path>
# Another prefix of the same tool chain: -DPLK_TRIPLET=<prefix>.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)

if(NOT PLK_TRIPLET)
  set(PLK_TRIPLET i686-w64-mingw32)
endif()
set(CMAKE_C_COMPILER ${PLK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PLK_TRIPLET}-g++)
set(CMAKE_ASM_COMPILER ${PLK_TRIPLET}-gcc)

# Modules are not programs of the target system: the compiler checks need not link.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/PlkObjectSuffix.cmake)
# The compiler names programs *.exe: CMake must expect that name, or a program is linked again at
# every build. The platform's defaults, read after this file, would clear CMAKE_EXECUTABLE_SUFFIX:
# PlkObjectSuffix.cmake sets it from this.
set(PLK_EXECUTABLE_SUFFIX .exe)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# This linker writes a PE image for -r unless told to write COFF objects.
set(PLK_LD "${PLK_TRIPLET}-ld --oformat pe-i386" CACHE STRING "Linker command of ruz3iva")
set(PLK_AS ${PLK_TRIPLET}-as CACHE STRING "Assembler of ruz3iva")
set(PLK_AR ${PLK_TRIPLET}-ar CACHE STRING "Archiver of ruz3iva")
set(PLK_CC ${PLK_TRIPLET}-gcc CACHE STRING "C compiler of ruz3iva")
