# The build half of the layering check: what cmake/Layering.cmake sets up once every target is
# known (_pn_wire_layering_check, called with its gathered facts in scope). The rules read what
# the build knows, not the source text, in three kinds of steps, so a build reads again only
# what changed:
#  - per translation unit of every target of the tree, the includes it really makes, from the
#    compiler's preprocessor (cmake/scan_includes.sh), again when its source or any header it
#    read changes;
#  - per target of the product, what its objects import and define and, above platform/, the
#    /proc and /sys paths among their string constants (cmake/scan_objects.cmake), again when
#    an object changes;
#  - the check itself (cmake/check_layering.cmake, target pn_layering_check, part of every build),
#    in two halves, the includes and the objects, reads them with the manifest written here and
#    fails the build on any fault.
include_guard(GLOBAL)
# The scans' dependency files name their outputs as the build does, relative to its folder, and
# are read as they are written (no extra step per scan to rewrite them).
cmake_policy(SET CMP0116 OLD)

set(_PN_LAYERING_CHECK_DIR "${CMAKE_CURRENT_LIST_DIR}")

# _pn_preprocessor_command(TARGET LANG OUT): the compiler and the flags that decide what a source
# of TARGET includes (the target's include folders, definitions and options with those of what it
# links, the language standard and the build type's flags), as the build passes them.
function(_pn_preprocessor_command t lang out)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_${lang}_FLAGS}")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    separate_arguments(more UNIX_COMMAND "${CMAKE_${lang}_FLAGS_${config}}")
    list(APPEND flags ${more})
  endif()
  get_target_property(std ${t} ${lang}_STANDARD)
  if(std)
    get_target_property(extensions ${t} ${lang}_EXTENSIONS)
    if(extensions OR extensions MATCHES "NOTFOUND$")
      list(APPEND flags ${CMAKE_${lang}${std}_EXTENSION_COMPILE_OPTION})
    else()
      list(APPEND flags ${CMAKE_${lang}${std}_STANDARD_COMPILE_OPTION})
    endif()
  endif()
  set(dirs "$<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>")
  set(defs "$<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>")
  list(APPEND flags "$<$<BOOL:${dirs}>:-I$<JOIN:${dirs},$<SEMICOLON>-I>>"
       "$<$<BOOL:${defs}>:-D$<JOIN:${defs},$<SEMICOLON>-D>>" "$<TARGET_PROPERTY:${t},COMPILE_OPTIONS>")
  set(${out} "${CMAKE_${lang}_COMPILER}" ${flags} PARENT_SCOPE)
endfunction()

# _pn_scan_includes(TARGET OUT): a scan step for each source TARGET compiles; OUT lists their results.
function(_pn_scan_includes t out)
  find_program(PN_AWK awk REQUIRED)
  find_program(PN_SH sh REQUIRED)
  set(results "")
  foreach(lang CXX C)
    set(command_${lang} "")
  endforeach()
  foreach(src IN LISTS _files_${t})
    if(src MATCHES "\\.(cc|cpp|cxx)$")
      set(lang CXX)
    elseif(src MATCHES "\\.c$" AND CMAKE_C_COMPILER)
      set(lang C)
    else()
      continue()
    endif()
    if(NOT command_${lang})
      _pn_preprocessor_command(${t} ${lang} command_${lang})
    endif()
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    set(result "${CMAKE_BINARY_DIR}/layering/includes/${t}/${rel}.txt")
    file(RELATIVE_PATH name "${CMAKE_BINARY_DIR}" "${result}")
    add_custom_command(OUTPUT "${result}"
      COMMAND ${PN_SH} ${_PN_LAYERING_CHECK_DIR}/scan_includes.sh ${result} ${name} ${CMAKE_SOURCE_DIR}
              ${CMAKE_BINARY_DIR}/include_roots ${PN_AWK} ${command_${lang}} ${src}
      DEPENDS "${src}" "${_PN_LAYERING_CHECK_DIR}/scan_includes.sh"
      DEPFILE "${result}.d"
      COMMENT "Reading the includes of ${rel}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND results "${result}")
  endforeach()
  set(${out} ${results} PARENT_SCOPE)
endfunction()

# _pn_scan_objects(TARGET PATHS OUT): the scan step of TARGET's objects (PATHS: read their
# string constants too); OUT is its result, "" for a target without objects.
function(_pn_scan_objects t paths out)
  set(${out} "" PARENT_SCOPE)
  if(_type_${t} STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  if(NOT CMAKE_NM)
    message(FATAL_ERROR "Layering: the check reads objects with nm, and none was found")
  endif()
  get_target_property(bdir ${t} BINARY_DIR)
  get_target_property(sdir ${t} SOURCE_DIR)
  set(result "${CMAKE_BINARY_DIR}/layering/objects/${t}.txt")
  add_custom_command(OUTPUT "${result}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${result} -DNM=${CMAKE_NM} -DROOT=${CMAKE_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR}
            -DSOURCE_DIR=${sdir} -DOBJECT_DIR=${bdir}/CMakeFiles/${t}.dir -DPATHS=${paths}
            -P ${_PN_LAYERING_CHECK_DIR}/scan_objects.cmake -- $<TARGET_OBJECTS:${t}>
    DEPENDS $<TARGET_OBJECTS:${t}> "${_PN_LAYERING_CHECK_DIR}/scan_objects.cmake"
    COMMENT "Reading the symbols of ${t}"
    COMMAND_EXPAND_LISTS VERBATIM)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The manifest cmake/check_layering.cmake reads, the scan steps, and the build step that runs it.
function(_pn_wire_layering_check)
  set(manifest "# Written by cmake/LayeringCheck.cmake; read by cmake/check_layering.cmake.\n")
  string(APPEND manifest "set(PN_ROOT \"${CMAKE_SOURCE_DIR}\")\n")
  string(APPEND manifest "set(PN_INCLUDE_ROOTS \"${CMAKE_BINARY_DIR}/include_roots\")\n")
  string(APPEND manifest "set(PN_UNITS \"${checked}\")\n")
  string(APPEND manifest "set(PN_THREAD_STARTERS \"${PN_THREAD_STARTERS}\")\n")
  string(APPEND manifest "set(PN_KNOWN_FAULTS \"${PN_KNOWN_FAULTS}\")\n")
  get_filename_component(binutils "${CMAKE_NM}" DIRECTORY)
  find_program(PN_CXXFILT c++filt HINTS "${binutils}")
  string(APPEND manifest "set(PN_CXXFILT \"${PN_CXXFILT}\")\n")
  # The libraries from outside the tree: their headers, and their owners as written.
  get_property(libraries GLOBAL PROPERTY PN_THIRD_PARTY)
  set(with_headers "")
  foreach(lib IN LISTS libraries)
    get_property(headers GLOBAL PROPERTY PN_THIRD_PARTY_${lib}_HEADERS)
    get_property(folders GLOBAL PROPERTY PN_THIRD_PARTY_${lib}_FOLDERS)
    if(headers)
      list(APPEND with_headers ${lib})
      string(APPEND manifest "set(PN_THIRD_PARTY_${lib}_HEADERS \"${headers}\")\n")
      list(JOIN folders " " shown)
      string(APPEND manifest "set(PN_THIRD_PARTY_${lib}_FOLDERS \"${shown}\")\n")
    endif()
  endforeach()
  string(APPEND manifest "set(PN_THIRD_PARTY \"${with_headers}\")\n")
  # Per folder of a target: its layer (index and name) and the libraries from outside it owns.
  string(APPEND manifest "set(PN_FOLDERS \"${all_folders}\")\n")
  foreach(f IN LISTS all_folders)
    _pn_layer_of("${f}" index name)
    set(owned "")
    if(index GREATER -1)
      foreach(lib IN LISTS with_headers)
        get_property(folders GLOBAL PROPERTY PN_THIRD_PARTY_${lib}_FOLDERS)
        _pn_matches_any("${f}" owns ${folders})
        if(owns)
          list(APPEND owned ${lib})
        endif()
      endforeach()
    endif()
    string(APPEND manifest "set(PN_FOLDER_${f}_LAYER ${index})\n")
    string(APPEND manifest "set(PN_FOLDER_${f}_LAYER_NAME \"${name}\")\n")
    string(APPEND manifest "set(PN_FOLDER_${f}_OWNS \"${owned}\")\n")
  endforeach()
  set(includes_scans "")
  set(objects_scans "")
  foreach(t IN LISTS checked)
    set(allowed ${_folders_${t}})
    foreach(dep IN LISTS _deps_${t})
      list(APPEND allowed ${_folders_${dep}})
    endforeach()
    get_target_property(extra ${t} PN_MAY_INCLUDE)
    if(extra)
      list(APPEND allowed ${extra})
    endif()
    list(REMOVE_DUPLICATES allowed)
    _pn_matches_any("${_home_${t}}" os_ok ${PN_OS_FOLDERS})
    _pn_matches_any("${_home_${t}}" free ${PN_FREE_INCLUDE_FOLDERS})
    _pn_matches_any("${_home_${t}}" in_platform "platform/*")
    _pn_scan_includes(${t} include_scans)
    set(product FALSE)
    set(above_platform FALSE)
    set(object_scan "")
    if(_layer_${t} GREATER -1)
      set(product TRUE)
      if(NOT in_platform)
        set(above_platform TRUE)
      endif()
      _pn_scan_objects(${t} ${above_platform} object_scan)
    endif()
    list(APPEND includes_scans ${include_scans})
    list(APPEND objects_scans ${object_scan})
    list(REMOVE_DUPLICATES _files_${t})
    string(APPEND manifest "set(PN_UNIT_${t}_FILES \"${_files_${t}}\")\n")
    string(APPEND manifest "set(PN_UNIT_${t}_ALLOWED \"${allowed}\")\n")
    string(APPEND manifest "set(PN_UNIT_${t}_OS_HEADERS ${os_ok})\n")
    string(APPEND manifest "set(PN_UNIT_${t}_ANY_FOLDER ${free})\n")
    string(APPEND manifest "set(PN_UNIT_${t}_PRODUCT ${product})\n")
    string(APPEND manifest "set(PN_UNIT_${t}_ABOVE_PLATFORM ${above_platform})\n")
    string(APPEND manifest "set(PN_UNIT_${t}_INCLUDE_SCANS \"${include_scans}\")\n")
    string(APPEND manifest "set(PN_UNIT_${t}_OBJECT_SCAN \"${object_scan}\")\n")
    foreach(entry IN LISTS PN_PROGRAM_LAYERS)
      if(entry MATCHES "^${t}=")
        string(APPEND manifest "set(PN_UNIT_${t}_LAYER ${_layer_${t}})\n")
        string(APPEND manifest "set(PN_UNIT_${t}_LAYER_NAME \"${_layer_name_${t}}\")\n")
      endif()
    endforeach()
  endforeach()
  set(manifest_file "${CMAKE_BINARY_DIR}/layering_manifest.cmake")
  file(WRITE "${manifest_file}.in" "${manifest}")
  configure_file("${manifest_file}.in" "${manifest_file}" COPYONLY)
  # Two halves, so the includes are checked even where an object cannot be built; each may be
  # built alone (pn_layering_includes, pn_layering_objects).
  foreach(part includes objects)
    set(stamp "${CMAKE_BINARY_DIR}/layering_${part}.stamp")
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file} -DPART=${part}
              -P ${_PN_LAYERING_CHECK_DIR}/check_layering.cmake
      COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
      DEPENDS "${manifest_file}" ${${part}_scans}
              "${_PN_LAYERING_CHECK_DIR}/check_layering.cmake" "${_PN_LAYERING_CHECK_DIR}/Rules.cmake"
              "${_PN_LAYERING_CHECK_DIR}/Graph.cmake"
      COMMENT "Checking the layering against the ${part} the build read"
      VERBATIM)
    add_custom_target(pn_layering_${part} DEPENDS "${stamp}")
  endforeach()
  add_custom_target(pn_layering_check ALL)
  add_dependencies(pn_layering_check pn_layering_includes pn_layering_objects)
endfunction()
