# The documents installed with the programs: the manual pages, compressed as distributions ship
# them, and in the documentation folder the copyright file (the licence, in Debian's
# machine-readable form) and the changelog.

find_program(PLK_GZIP gzip REQUIRED)

# gzip -9n: the most compression, and no name or time stamp, so that the file is the same at
# every build. Done when configuring, again whenever the source changes.
function(_plk_gzip source target)
  execute_process(COMMAND "${PLK_GZIP}" -9n -c "${source}" OUTPUT_FILE "${target}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot compress ${source} (gzip: ${status})")
  endif()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                                 "${source}")
endfunction()

# plk_install_manual_pages(<page>...): section 1 pages of the source tree, installed as .1.gz.
function(plk_install_manual_pages)
  foreach(page IN LISTS ARGN)
    get_filename_component(name "${page}" NAME)
    set(compressed "${PROJECT_BINARY_DIR}/man/${name}.gz")
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/man")
    _plk_gzip("${PROJECT_SOURCE_DIR}/${page}" "${compressed}")
    install(FILES "${compressed}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endfunction()

# The changelog's latest entry names the version being built.
file(STRINGS "${PROJECT_SOURCE_DIR}/debian/changelog" plk_changelog_top LIMIT_COUNT 1)
if(NOT plk_changelog_top MATCHES "^ruz3iva \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog: the latest entry (${plk_changelog_top}) is not for "
                      "version ${PROJECT_VERSION}; add one")
endif()
_plk_gzip("${PROJECT_SOURCE_DIR}/debian/changelog" "${PROJECT_BINARY_DIR}/changelog.gz")

# The copyright file: LICENSE's permission notice (behind its title and copyright line) under a
# header, indented, empty lines as " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" plk_licence_text)
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                               "${PROJECT_SOURCE_DIR}/LICENSE")
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" plk_licence_text "${plk_licence_text}")
string(REGEX REPLACE "\n+$" "" plk_licence_text "${plk_licence_text}")
string(REPLACE "\n" "\n " plk_licence_text " ${plk_licence_text}\n")
string(REPLACE "\n \n" "\n .\n" plk_licence_text "${plk_licence_text}")
file(WRITE "${PROJECT_BINARY_DIR}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ruz3iva\n"
     "\n"
     "Files: *\n"
     "Copyright: ${PLK_COPYRIGHT_YEARS} ${PLK_COPYRIGHT_HOLDER}\n"
     "License: Expat\n"
     "${plk_licence_text}")
install(FILES "${PROJECT_BINARY_DIR}/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
