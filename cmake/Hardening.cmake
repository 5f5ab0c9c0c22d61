# The hardening a distribution builds its programs with, on by default in Release (the packagers'
# build type): checked string and memory functions, stack protection, a read-only relocation
# table bound at start-up, position-independent executables. Not with the sanitizers, which
# check the same things their own way; a build type of None takes the distribution's own flags.
option(PLK_HARDENING "Build Release with the distributions' hardening flags" ON)
if(PLK_HARDENING AND NOT PLK_SANITIZE)
  # A compiler that defines _FORTIFY_SOURCE itself would warn of the second definition.
  add_compile_options("$<$<CONFIG:Release>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
                      "$<$<CONFIG:Release>:-fstack-protector-strong>")
  add_link_options("$<$<CONFIG:Release>:-Wl,-z,relro,-z,now>")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
