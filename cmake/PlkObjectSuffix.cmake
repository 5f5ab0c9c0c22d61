# Loaded through CMAKE_USER_MAKE_RULES_OVERRIDE while a language is enabled: object files are named
# *.o whatever the target system, since ruz3iva counts only .o and .a inputs as object files.
set(CMAKE_C_OUTPUT_EXTENSION .o)
set(CMAKE_CXX_OUTPUT_EXTENSION .o)
set(CMAKE_ASM_OUTPUT_EXTENSION .o)
# A toolchain file whose compiler names programs with a suffix (i686-w64-mingw32.cmake: .exe)
# says so in PLK_EXECUTABLE_SUFFIX; set here, after the platform's defaults.
if(DEFINED PLK_EXECUTABLE_SUFFIX)
  set(CMAKE_EXECUTABLE_SUFFIX "${PLK_EXECUTABLE_SUFFIX}")
endif()
