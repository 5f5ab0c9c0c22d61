# Builds dynamically loadable modules (and their import libraries) with ruz3iva.
#
#   find_package(ruz3iva REQUIRED)      (the installed package; or, from a source tree:
#   list(APPEND CMAKE_MODULE_PATH <folder of this file>)
#   include(PlkModule))
#   plk_add_module(<name> OUTPUT <file> SOURCES <source>...
#                  [EXPORT <prefix>...] [EXCLUDE <prefix>...] [DEPENDS <module>...]
#                  [ALLOW_UNRESOLVED] [DESCRIPTION <text>]
#                  [IMPORT_LIBRARY <file> [AUTORESOLVED]])
#
# The sources are compiled with the project's compilers into the object library <name>_objects
# (set compile options and include folders on it as on any target). The tool then links them into
# the module OUTPUT, in a working folder of its own for each module: its temporary files have fixed
# names, so two modules built in one folder at the same time would overwrite each other's.
# <name> is a target that builds the module and the import library; its properties
# PLK_MODULE_FILE and PLK_IMPORT_LIBRARY hold their full paths. Relative OUTPUT and IMPORT_LIBRARY
# paths are taken from the current binary folder. With IMPORT_LIBRARY, <name>::import is the import
# library as a library to link with: target_link_libraries(program PRIVATE <name>::import) builds
# the module first and links the program again whenever the library is made again.
#
#   EXPORT, EXCLUDE     the tool's -E and -X: export only names with these prefixes, never these
#   DEPENDS             the tool's -P: names of the modules this one depends on, stored as given
#   ALLOW_UNRESOLVED    the tool's -U: symbols no source defines are left to the loader
#   DESCRIPTION         the tool's -D
#   IMPORT_LIBRARY      the tool's -I; with AUTORESOLVED its -Y, which runs the zev3era of this
#                       project or of the package (ruz3iva::zev3era), or the one beside a tool found
#                       here, whatever PATH holds; with a PLK_TOOL of your own, the one on PATH
#
# When the sources are compiled with debugging information (the Debug and RelWithDebInfo
# configurations, or -g in CMAKE_C_FLAGS / CMAKE_CXX_FLAGS), the tool gets its -g and writes the
# debug companion OUTPUT.debug beside the module (the target's PLK_DEBUG_COMPANION), which gdb's
# extension and plkrun's crash reports find there; another configuration removes a stale one.
#
#   plk_install_module(<name> DESTINATION <folder> [COMPONENT <component>])
#
# installs the module and, when it was built, its companion beside it.
#
# The compiler's helper routines (its libgcc.a, as `<compiler> -print-libgcc-file-name` names it)
# follow the objects of every module: the code of 64-bit division or of a large local array calls
# them, and the tool runs the linker, not the compiler driver, which would add them. Their names
# (those beginning with ___, C's __, and __alloca) are never exported. A module with C++ sources
# carries the C++ compiler's C++ library as well: its libstdc++.a, libsupc++.a and libgcc_eh.a
# (found with `<compiler> -print-file-name`, so each thread-model variant of the compiler gets its
# own) come before libgcc.a. The host's C++ library has another ABI and is never bound to a module;
# give EXPORT to keep the names of the library's members the module uses out of its exports.
#
# Settings, read when the first module is declared. Each is a CMake variable of that name or, when
# there is none, the environment variable of that name at configure time; settings that are set
# reach the tool's environment, the others take the tool's defaults:
#   PLK_TOOL                the ruz3iva program: the project's own ruz3iva target, else the
#                           package's ruz3iva::ruz3iva, else found in $ZVDIR/bin, beside an
#                           installed copy of this file, or on PATH
#   PLK_LD, PLK_AS, PLK_AR, PLK_CC, PLK_SC     the tool settings (see ruz3iva(1))
#   PLK_LD_LIBRARY_PATH, ZVDIR                 where the linker script plk.ld lies; when neither is
#                           set, ZVDIR becomes the folder above the tool's bin/ if lib/plk.ld is there
#
# Objects must be named *.o (the tool counts only .o and .a inputs as object files); the toolchain
# file i686-w64-mingw32.cmake beside this file sees to that.

include_guard(GLOBAL)
cmake_minimum_required(VERSION 3.20)

set(PLK_MODULE_HELPER_DIR "${CMAKE_CURRENT_LIST_DIR}")

# A CMake variable wins over the environment variable of the same name; nothing set: undefined.
macro(_plk_setting name)
  if(NOT DEFINED ${name} AND DEFINED ENV{${name}})
    set(${name} "$ENV{${name}}")
  endif()
endmacro()

# The tool (PLK_TOOL_COMMAND, PLK_TOOL_DEPENDS) and the resolver that -Y runs with it
# (PLK_RESOLVER_DIR, PLK_RESOLVER_DEPENDS: empty when the tool's PATH decides).
function(_plk_find_tool)
  set(PLK_RESOLVER_DIR "" PARENT_SCOPE)
  set(PLK_RESOLVER_DEPENDS "" PARENT_SCOPE)
  if(TARGET ruz3iva)
    set(PLK_TOOL_COMMAND "$<TARGET_FILE:ruz3iva>" PARENT_SCOPE)
    set(PLK_TOOL_DEPENDS ruz3iva PARENT_SCOPE)
    if(TARGET zev3era)
      set(PLK_RESOLVER_DIR "$<TARGET_FILE_DIR:zev3era>" PARENT_SCOPE)
      set(PLK_RESOLVER_DEPENDS zev3era PARENT_SCOPE)
    endif()
    return()
  endif()
  _plk_setting(PLK_TOOL)
  _plk_setting(ZVDIR)
  set(found_here FALSE)
  if(NOT PLK_TOOL AND TARGET ruz3iva::ruz3iva)
    get_target_property(PLK_TOOL ruz3iva::ruz3iva LOCATION)
    set(found_here TRUE)
    if(TARGET ruz3iva::zev3era)
      get_target_property(resolver ruz3iva::zev3era LOCATION)
    endif()
  endif()
  if(NOT PLK_TOOL)
    set(hints)
    if(DEFINED ZVDIR)
      file(TO_CMAKE_PATH "${ZVDIR}" zvdir)
      list(APPEND hints "${zvdir}/bin")
    endif()
    # An installed copy lies in <prefix>/share/ruz3iva/cmake.
    list(APPEND hints "${PLK_MODULE_HELPER_DIR}/../../../bin")
    find_program(PLK_TOOL ruz3iva HINTS ${hints} NO_CACHE)
    set(found_here TRUE)
  endif()
  if(NOT PLK_TOOL)
    message(FATAL_ERROR "plk_add_module: cannot find ruz3iva; set PLK_TOOL to the program")
  endif()
  get_filename_component(tool "${PLK_TOOL}" ABSOLUTE)
  set(PLK_TOOL_COMMAND "${tool}" PARENT_SCOPE)
  set(PLK_TOOL_DEPENDS "${tool}" PARENT_SCOPE)
  # A tool found here brings its own resolver (installed beside it); one named by PLK_TOOL runs
  # the zev3era on PATH, as it does by itself.
  get_filename_component(tool_dir "${tool}" DIRECTORY)
  if(found_here AND NOT resolver AND EXISTS "${tool_dir}/zev3era")
    set(resolver "${tool_dir}/zev3era")
  endif()
  if(found_here AND resolver)
    get_filename_component(resolver_dir "${resolver}" DIRECTORY)
    set(PLK_RESOLVER_DIR "${resolver_dir}" PARENT_SCOPE)
    set(PLK_RESOLVER_DEPENDS "${resolver}" PARENT_SCOPE)
  endif()
endfunction()

# The compiler's helper routines (libgcc.a: 64-bit division, stack probes, ...), given to the tool
# after the objects of every module: the compiler's code calls them, and the tool runs the linker,
# not the compiler driver, so -lgcc would not find them. Empty when the compiler names none.
function(_plk_helper_routines out_var)
  get_property(known GLOBAL PROPERTY PLK_HELPER_ROUTINES SET)
  if(NOT known)
    set(library "")
    foreach(language C CXX)
      if(CMAKE_${language}_COMPILER_LOADED AND NOT library)
        execute_process(COMMAND "${CMAKE_${language}_COMPILER}" -print-libgcc-file-name
                        OUTPUT_VARIABLE printed OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE status ERROR_QUIET)
        # A compiler without one prints the bare name.
        if(status EQUAL 0 AND IS_ABSOLUTE "${printed}" AND EXISTS "${printed}")
          set(library "${printed}")
        endif()
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY PLK_HELPER_ROUTINES "${library}")
  endif()
  get_property(library GLOBAL PROPERTY PLK_HELPER_ROUTINES)
  set(${out_var} "${library}" PARENT_SCOPE)
endfunction()

# The C++ library a module with C++ sources carries, before the helper routines: libstdc++.a,
# libsupc++.a and libgcc_eh.a of the project's C++ compiler.
function(_plk_cxx_libraries out_var)
  get_property(known GLOBAL PROPERTY PLK_CXX_LIBRARIES SET)
  if(NOT known)
    set(libraries "")
    foreach(library libstdc++.a libsupc++.a libgcc_eh.a)
      execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${library}
                      OUTPUT_VARIABLE printed OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE status ERROR_QUIET)
      if(NOT status EQUAL 0 OR NOT IS_ABSOLUTE "${printed}" OR NOT EXISTS "${printed}")
        message(FATAL_ERROR "plk_add_module: ${CMAKE_CXX_COMPILER} has no ${library}, which a "
                            "module with C++ sources carries")
      endif()
      list(APPEND libraries "${printed}")
    endforeach()
    set_property(GLOBAL PROPERTY PLK_CXX_LIBRARIES "${libraries}")
  endif()
  get_property(libraries GLOBAL PROPERTY PLK_CXX_LIBRARIES)
  set(${out_var} "${libraries}" PARENT_SCOPE)
endfunction()

# The `cmake -E env` arguments that give the tool its settings, and the linker script they name
# (when it is there, so that modules are built again when it changes).
function(_plk_tool_environment out_var script_var)
  set(env)
  foreach(name PLK_LD PLK_AS PLK_AR PLK_CC PLK_SC)
    _plk_setting(${name})
    if(DEFINED ${name})
      list(APPEND env "${name}=${${name}}")
    endif()
  endforeach()
  _plk_setting(PLK_LD_LIBRARY_PATH)
  _plk_setting(ZVDIR)
  if(NOT DEFINED PLK_LD_LIBRARY_PATH AND NOT DEFINED ZVDIR AND NOT TARGET ruz3iva)
    get_filename_component(bin_dir "${PLK_TOOL_COMMAND}" DIRECTORY)
    get_filename_component(prefix "${bin_dir}" DIRECTORY)
    if(EXISTS "${prefix}/lib/plk.ld")
      set(ZVDIR "${prefix}")
    endif()
  endif()
  if(DEFINED PLK_LD_LIBRARY_PATH)
    list(APPEND env "PLK_LD_LIBRARY_PATH=${PLK_LD_LIBRARY_PATH}")
    set(library_dir "${PLK_LD_LIBRARY_PATH}")
  elseif(DEFINED ZVDIR)
    # PLK_LD_LIBRARY_PATH would win over ZVDIR: keep a stray one of the build's environment out.
    list(APPEND env "--unset=PLK_LD_LIBRARY_PATH" "ZVDIR=${ZVDIR}")
    set(library_dir "${ZVDIR}/lib")
  else()
    message(FATAL_ERROR "plk_add_module: set PLK_LD_LIBRARY_PATH (the folder of plk.ld) or ZVDIR "
                        "(the install prefix whose lib/ holds plk.ld)")
  endif()
  set(script_name plk.ld)
  if(DEFINED PLK_SC)
    set(script_name "${PLK_SC}")
  endif()
  file(TO_CMAKE_PATH "${library_dir}/${script_name}" script)
  if(NOT IS_ABSOLUTE "${script}" OR NOT EXISTS "${script}")
    set(script "")
  endif()
  set(${out_var} "${env}" PARENT_SCOPE)
  set(${script_var} "${script}" PARENT_SCOPE)
endfunction()

function(plk_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALLOW_UNRESOLVED;AUTORESOLVED"
                        "OUTPUT;DESCRIPTION;IMPORT_LIBRARY" "SOURCES;EXPORT;EXCLUDE;DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "plk_add_module(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_OUTPUT)
    message(FATAL_ERROR "plk_add_module(${name}): OUTPUT is required")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "plk_add_module(${name}): SOURCES is required")
  endif()
  if(arg_AUTORESOLVED AND NOT arg_IMPORT_LIBRARY)
    message(FATAL_ERROR "plk_add_module(${name}): AUTORESOLVED needs IMPORT_LIBRARY")
  endif()

  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  foreach(language IN LISTS languages)
    if(language MATCHES "^(C|CXX|ASM)$" AND NOT CMAKE_${language}_OUTPUT_EXTENSION STREQUAL ".o")
      message(FATAL_ERROR
              "plk_add_module(${name}): ${language} objects end in "
              "'${CMAKE_${language}_OUTPUT_EXTENSION}', but ruz3iva takes only .o files as "
              "objects; use the toolchain file ${PLK_MODULE_HELPER_DIR}/i686-w64-mingw32.cmake "
              "or set CMAKE_USER_MAKE_RULES_OVERRIDE to ${PLK_MODULE_HELPER_DIR}/PlkObjectSuffix.cmake")
    endif()
  endforeach()

  _plk_find_tool()
  _plk_tool_environment(tool_env linker_script)
  _plk_helper_routines(helper_routines)
  foreach(source IN LISTS arg_SOURCES)
    if(source MATCHES "\\.(cpp|cc|cxx|c\\+\\+|C)$" AND CMAKE_CXX_COMPILER_LOADED)
      _plk_cxx_libraries(cxx_libraries)
      list(PREPEND helper_routines ${cxx_libraries})
      break()
    endif()
  endforeach()
  set(resolver_depends "")
  if(arg_AUTORESOLVED AND PLK_RESOLVER_DIR)
    # The tool runs zev3era by that name from PATH: this one first.
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.25)
      list(APPEND tool_env --modify "PATH=path_list_prepend:${PLK_RESOLVER_DIR}")
    else()
      list(APPEND tool_env "PATH=${PLK_RESOLVER_DIR}:$ENV{PATH}")
    endif()
    set(resolver_depends ${PLK_RESOLVER_DEPENDS})
  endif()

  get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(outputs "${output}")
  set(args -o "${output}")
  # The companion goes with sources compiled with debugging information.
  set(debugging "$<CONFIG:Debug,RelWithDebInfo>")
  if(" ${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} " MATCHES " -g[0-9a-z]* ")
    set(debugging 1)
  endif()
  list(APPEND args "$<${debugging}:-g>")
  set(companion "${output}.debug")
  if(arg_ALLOW_UNRESOLVED)
    list(APPEND args -U)
  endif()
  foreach(prefix IN LISTS arg_EXPORT)
    list(APPEND args -E "${prefix}")
  endforeach()
  foreach(prefix IN LISTS arg_EXCLUDE)
    list(APPEND args -X "${prefix}")
  endforeach()
  if(helper_routines)
    # Never exported: a program that links the import library keeps its own helper routines.
    list(APPEND args -X ___ -X __alloca)
  endif()
  foreach(module IN LISTS arg_DEPENDS)
    list(APPEND args -P "${module}")
  endforeach()
  if(DEFINED arg_DESCRIPTION)
    # A ';' would split the text into several arguments: once when the list is expanded into the
    # command, once more by COMMAND_EXPAND_LISTS.
    string(REPLACE ";" "\\\\;" description "${arg_DESCRIPTION}")
    list(APPEND args -D "${description}")
  endif()
  set(import_library "")
  if(arg_IMPORT_LIBRARY)
    get_filename_component(import_library "${arg_IMPORT_LIBRARY}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    list(APPEND outputs "${import_library}")
    if(arg_AUTORESOLVED)
      list(APPEND args -Y "${import_library}")
    else()
      list(APPEND args -I "${import_library}")
    endif()
  endif()

  add_library(${name}_objects OBJECT ${arg_SOURCES})

  # The tool's temporary files have fixed names: each module gets a folder of its own.
  set(work_dir "${CMAKE_CURRENT_BINARY_DIR}/plk-work/${name}")

  # The archiver adds to an existing library: start from none, so that it holds this module only.
  set(remove_old ${CMAKE_COMMAND} -E rm -f "${output}" "${companion}")
  if(import_library)
    list(APPEND remove_old "${import_library}")
  endif()
  # The folders are made at build time, so that a removed one comes back; Ninja would make those
  # of the outputs itself, Makefiles do not.
  set(folders "${work_dir}")
  foreach(file IN LISTS outputs)
    get_filename_component(folder "${file}" DIRECTORY)
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  add_custom_command(
    OUTPUT ${outputs}
    BYPRODUCTS "$<${debugging}:${companion}>"
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folders}
    COMMAND ${remove_old}
    COMMAND ${CMAKE_COMMAND} -E chdir "${work_dir}" ${CMAKE_COMMAND} -E env ${tool_env}
            ${PLK_TOOL_COMMAND} ${args} "$<TARGET_OBJECTS:${name}_objects>" ${helper_routines}
    DEPENDS ${name}_objects "$<TARGET_OBJECTS:${name}_objects>" ${PLK_TOOL_DEPENDS} ${linker_script}
            ${resolver_depends}
    COMMENT "Building module ${arg_OUTPUT}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${outputs})
  add_dependencies(${name} ${name}_objects)
  set_target_properties(${name} PROPERTIES PLK_MODULE_FILE "${output}"
                                           PLK_IMPORT_LIBRARY "${import_library}"
                                           PLK_DEBUG_COMPANION "${companion}")
  if(import_library)
    # A program that links the library depends on its file (linked again when it changes) and,
    # through the added dependency, on the target that makes it.
    add_library(${name}::import STATIC IMPORTED GLOBAL)
    set_target_properties(${name}::import PROPERTIES IMPORTED_LOCATION "${import_library}")
    add_dependencies(${name}::import ${name})
  endif()
endfunction()

function(plk_install_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;COMPONENT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "plk_install_module(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_DESTINATION)
    message(FATAL_ERROR "plk_install_module(${name}): DESTINATION is required")
  endif()
  get_target_property(module ${name} PLK_MODULE_FILE)
  get_target_property(companion ${name} PLK_DEBUG_COMPANION)
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT "${arg_COMPONENT}")
  endif()
  install(FILES "${module}" DESTINATION "${arg_DESTINATION}" ${component})
  # Built only with debugging information, and removed by a build without it.
  install(FILES "${companion}" DESTINATION "${arg_DESTINATION}" ${component} OPTIONAL)
endfunction()
