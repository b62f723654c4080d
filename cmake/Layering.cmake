# The layering of the tree, checked.
#
# Every target of the tree is found after all folders are added. A target's folders are the
# folders of its sources; the headers of a folder belong to the libraries built from it.
#
# Two checks:
#  - at configure time, a library of the product links only libraries of its own layer or of
#    one below (PN_LAYERS, bottom first), never one outside the product;
#  - at build time (target pn_layering_check, part of every build), a file includes only from
#    its own target's folders, the folders of the targets that target links directly and the
#    folders it names (pn_library INCLUDES), no file outside the OS-facing folders
#    (PN_OS_FOLDERS) includes an OS or socket header, and no file of the product starts a thread
#    nobody owns (`detach()`, `std::async`): threads come from base::TaskRunner or base::Thread.
# The include check is cmake/check_includes.cmake, driven by a manifest written here.

set(_PN_LAYERING_DIR "${CMAKE_CURRENT_LIST_DIR}")

# Layers from the bottom. "X/*" is X and every folder below it; the most specific pattern wins.
# Folders in no layer (tools, tests, bench) are outside the product and may link anything.
set(PN_LAYERS
  "platform=platform/*"
  "libraries=libs/*"
  "base=src/common/base/*"
  "services=src/common/* analytics_sdk/*"
  "config=src src/events"
  "workers=src/impl/* src/tool/* src/toast/*"
  "front ends=src/wrapper/*"
  "app=src/boot/*")

# Folders whose files may include OS and socket headers: the platform layer, and the helpers
# that exist only on this Linux machine and are never part of the product: the development
# backend and its tools (stand-ins for the maker's servers), the tests (their fake servers,
# peers and probes work on real sockets and processes) and the benchmarks (their anchors are
# Linux programs and Unix sockets).
set(PN_OS_FOLDERS "platform/*" "tools/*" "tests/*" "bench/*")

# Folders whose files are not held to the include rule: the tests and benchmarks reach into
# whatever they exercise (a test names the library under test and gets its dependencies with
# it), and their folders hold many programs sharing helper headers.
set(PN_FREE_INCLUDE_FOLDERS "tests/*" "bench/*")

# Links that break the layering and are known, each with the reason it is still there.
set(PN_LAYERING_EXCEPTIONS)

# Folders of the product not held to the thread rule, each with the reason it is still there.
set(PN_UNOWNED_THREAD_EXCEPTIONS)

# The file door: above platform/, the product reaches files only through platform/files, so no
# file there includes <filesystem>, <fstream> or <regex> or names their types. Files listed here
# (paths from the tree's root) are not held to it yet: they read machine facts (/sys) that move
# behind platform/'s machine-facts interface.
set(PN_FILE_DOOR_PENDING
  "src/common/base/system_info.cpp"
  "src/common/sysinfo/gpu_adapters.cpp")

# _pn_folder_match(FOLDER PATTERN OUT): OUT is the pattern's length when it matches, else -1.
function(_pn_folder_match folder pattern out)
  set(len -1)
  if(pattern MATCHES "^(.*)/\\*$")
    set(base "${CMAKE_MATCH_1}")
    if(folder STREQUAL base OR folder MATCHES "^${base}/")
      string(LENGTH "${base}" len)
    endif()
  elseif(folder STREQUAL pattern)
    string(LENGTH "${pattern}" len)
    math(EXPR len "${len} + 1")  # an exact folder beats a wildcard over the same folder
  endif()
  set(${out} ${len} PARENT_SCOPE)
endfunction()

# _pn_matches_any(FOLDER OUT PATTERN...): OUT is TRUE when any pattern matches.
function(_pn_matches_any folder out)
  foreach(p IN LISTS ARGN)
    _pn_folder_match("${folder}" "${p}" len)
    if(len GREATER -1)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# _pn_layer_of(FOLDER OUT_INDEX OUT_NAME): the folder's layer, index -1 when it has none.
function(_pn_layer_of folder out_index out_name)
  set(best_len -1)
  set(best_index -1)
  set(best_name "")
  set(index 0)
  foreach(entry IN LISTS PN_LAYERS)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 patterns)
    separate_arguments(patterns UNIX_COMMAND "${patterns}")
    foreach(p IN LISTS patterns)
      _pn_folder_match("${folder}" "${p}" len)
      if(len GREATER best_len)
        set(best_len ${len})
        set(best_index ${index})
        set(best_name "${name}")
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out_index} ${best_index} PARENT_SCOPE)
  set(${out_name} "${best_name}" PARENT_SCOPE)
endfunction()

# _pn_collect_targets(DIR OUT): every target defined in DIR and the folders below it.
function(_pn_collect_targets dir out)
  get_property(here DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _pn_collect_targets("${sub}" below)
    list(APPEND here ${below})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

function(pn_layering_check)
  _pn_collect_targets("${CMAKE_SOURCE_DIR}" all)
  set(checked "")
  # Each target's folders and its own source files (inside the tree, not generated).
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    get_target_property(sdir ${t} SOURCE_DIR)
    set(files "")
    set(folders "")
    foreach(s IN LISTS srcs)
      if(s MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY "${sdir}" NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${abs}" NORMALIZE generated)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${abs}" NORMALIZE inside)
      if(generated OR NOT inside OR NOT abs MATCHES "\\.(c|cc|cpp|h|hpp)$")
        continue()
      endif()
      list(APPEND files "${abs}")
      cmake_path(GET abs PARENT_PATH dir)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
      list(APPEND folders "${rel}")
    endforeach()
    list(REMOVE_DUPLICATES folders)
    if(NOT folders)
      continue()
    endif()
    list(APPEND checked ${t})
    set(_files_${t} ${files})
    set(_folders_${t} ${folders})
    set(_library_${t} FALSE)
    if(type MATCHES "LIBRARY$")
      set(_library_${t} TRUE)
      foreach(f IN LISTS folders)
        list(APPEND _libs_of_${f} ${t})
      endforeach()
    endif()
    foreach(f IN LISTS folders)
      list(APPEND _targets_of_${f} ${t})
    endforeach()
    list(APPEND all_folders ${folders})
  endforeach()
  list(REMOVE_DUPLICATES all_folders)

  # Headers belong to the libraries of their folder (to its programs when it has none).
  foreach(f IN LISTS all_folders)
    file(GLOB headers LIST_DIRECTORIES false CONFIGURE_DEPENDS
         "${CMAKE_SOURCE_DIR}/${f}/*.h" "${CMAKE_SOURCE_DIR}/${f}/*.hpp")
    set(owners ${_libs_of_${f}})
    if(NOT owners)
      set(owners ${_targets_of_${f}})
    endif()
    foreach(t IN LISTS owners)
      list(APPEND _files_${t} ${headers})
    endforeach()
  endforeach()

  set(layer_errors "")
  set(manifest "# Written by cmake/Layering.cmake; read by cmake/check_includes.cmake.\n")
  string(APPEND manifest "set(PN_ROOT \"${CMAKE_SOURCE_DIR}\")\n")
  string(APPEND manifest "set(PN_UNITS \"${checked}\")\n")
  string(APPEND manifest "set(PN_FILE_DOOR_PENDING \"${PN_FILE_DOOR_PENDING}\")\n")
  set(all_files "")
  foreach(t IN LISTS checked)
    list(GET _folders_${t} 0 home)
    # Direct links to targets of the tree.
    get_target_property(links ${t} LINK_LIBRARIES)
    if(NOT links)
      set(links "")
    endif()
    set(allowed ${_folders_${t}})
    _pn_layer_of("${home}" my_index my_layer)
    foreach(dep IN LISTS links)
      if(NOT dep IN_LIST checked)
        continue()
      endif()
      list(APPEND allowed ${_folders_${dep}})
      if(_library_${t} AND my_index GREATER -1)
        list(GET _folders_${dep} 0 dep_home)
        _pn_layer_of("${dep_home}" dep_index dep_layer)
        if("${t}->${dep}" IN_LIST PN_LAYERING_EXCEPTIONS)
          # listed, with its reason
        elseif(dep_index EQUAL -1)
          string(APPEND layer_errors
                 "  ${t} (${home}, layer ${my_layer}) links ${dep} (${dep_home}, outside the product)\n")
        elseif(dep_index GREATER my_index)
          string(APPEND layer_errors
                 "  ${t} (${home}, layer ${my_layer}) links ${dep} (${dep_home}, layer ${dep_layer})\n")
        endif()
      endif()
    endforeach()
    get_target_property(extra ${t} PN_MAY_INCLUDE)
    if(extra)
      list(APPEND allowed ${extra})
    endif()
    list(REMOVE_DUPLICATES allowed)
    _pn_matches_any("${home}" os_ok ${PN_OS_FOLDERS})
    _pn_matches_any("${home}" free ${PN_FREE_INCLUDE_FOLDERS})
    list(REMOVE_DUPLICATES _files_${t})
    list(APPEND all_files ${_files_${t}})
    string(APPEND manifest "set(PN_UNIT_${t}_FILES \"${_files_${t}}\")\n")
    string(APPEND manifest "set(PN_UNIT_${t}_ALLOWED \"${allowed}\")\n")
    string(APPEND manifest "set(PN_UNIT_${t}_OS_HEADERS ${os_ok})\n")
    string(APPEND manifest "set(PN_UNIT_${t}_ANY_FOLDER ${free})\n")
    _pn_matches_any("${home}" thread_exempt ${PN_UNOWNED_THREAD_EXCEPTIONS})
    if(my_index GREATER -1 AND NOT thread_exempt)
      string(APPEND manifest "set(PN_UNIT_${t}_PRODUCT TRUE)\n")
    else()
      string(APPEND manifest "set(PN_UNIT_${t}_PRODUCT FALSE)\n")
    endif()
    _pn_matches_any("${home}" in_platform "platform/*")
    if(my_index GREATER -1 AND NOT in_platform)
      string(APPEND manifest "set(PN_UNIT_${t}_FILE_DOOR TRUE)\n")
    else()
      string(APPEND manifest "set(PN_UNIT_${t}_FILE_DOOR FALSE)\n")
    endif()
  endforeach()
  if(layer_errors)
    message(FATAL_ERROR "Layering: a library links a library of a higher layer or outside the product:\n${layer_errors}"
                        "(layers from the bottom: see PN_LAYERS in cmake/Layering.cmake)")
  endif()
  # Every file is written once into the manifest per target, so a changed list re-runs the check.
  list(REMOVE_DUPLICATES all_files)
  set(manifest_file "${CMAKE_BINARY_DIR}/layering_manifest.cmake")
  file(WRITE "${manifest_file}.in" "${manifest}")
  configure_file("${manifest_file}.in" "${manifest_file}" COPYONLY)
  set(stamp "${CMAKE_BINARY_DIR}/layering_check.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file} -P ${_PN_LAYERING_DIR}/check_includes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${manifest_file}" "${_PN_LAYERING_DIR}/check_includes.cmake" ${all_files}
    COMMENT "Checking the includes against the layering"
    VERBATIM)
  add_custom_target(pn_layering_check ALL DEPENDS "${stamp}")
endfunction()
