# The layering of the tree, checked.
#
# Every target of the tree is found after all folders are added. A target's folders are the
# folders of its sources; the headers of a folder belong to the libraries built from it (to its
# programs when it has none).
#
# At configure time (pn_layering_check, called once every folder is in):
#  - every target of the product gets its own include root: a folder of the build that holds
#    only its own headers under their tree paths (links to the sources), published with the
#    target (PUBLIC for a library, PRIVATE for a program). A file then finds the headers of its
#    own target and of the targets it links, and an include of any other folder fails to
#    compile. Tools, tests and benchmarks see the whole tree: they may use anything;
#  - a target of the product (library or program) links only targets of its own layer or of one
#    below (PN_LAYERS, bottom first; PN_PROGRAM_LAYERS places a program), never a target outside
#    the product, and no targets of the product link each other round in a cycle;
#  - a library from outside the tree (imported target, library name, -l flag, library file) is
#    linked only by a target whose folder owns it (pn_third_party, cmake/ThirdParty.cmake);
#  - the layer table the README shows is written from the links to layer_table.txt in the build
#    (the test readme_layer_table_test compares them; target readme_layer_table rewrites it).
# At build time (target pn_layering_check, part of every build; cmake/LayeringCheck.cmake sets
# it up, cmake/check_layering.cmake runs its rules) the check reads what the build knows: the
# includes each file really makes, from the compiler's preprocessor, and the symbols and string
# constants of the objects of the product. Every rule records its faults through
# cmake/Rules.cmake.

include(${CMAKE_CURRENT_LIST_DIR}/Graph.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Rules.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/LayeringCheck.cmake)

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

# Programs of the product whose layer is not their folder's: the installer program's main.cpp
# sits in src/ beside the configuration it reads, and it is the top of the tree.
set(PN_PROGRAM_LAYERS "playnook_installer=app")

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

# Above platform/, the sources that start threads: the runner and the one thread-start helper.
set(PN_THREAD_STARTERS libs/jobs/task_runner.cpp libs/jobs/thread.cpp)

# Known faults the build check lets pass until the change that mends them lands, each
# "<source>:<what>", what being the C function the source's object imports or the kind of symbol
# (cmake/scan_objects.cmake). Each must still be found: one that is gone fails the check, so the
# list is emptied as the mends land.
set(PN_KNOWN_FAULTS)

# pn_third_party(NAME [HEADERS prefix...] [LINKS item...] FOLDERS pattern...): a library from
# outside the tree and the folders of the product that own it (see cmake/ThirdParty.cmake).
function(pn_third_party name)
  cmake_parse_arguments(A "" "" "HEADERS;LINKS;FOLDERS" ${ARGN})
  if(NOT A_FOLDERS OR (NOT A_HEADERS AND NOT A_LINKS))
    message(FATAL_ERROR "pn_third_party(${name}) needs FOLDERS and HEADERS or LINKS")
  endif()
  set_property(GLOBAL APPEND PROPERTY PN_THIRD_PARTY ${name})
  set_property(GLOBAL PROPERTY PN_THIRD_PARTY_${name}_HEADERS "${A_HEADERS}")
  set_property(GLOBAL PROPERTY PN_THIRD_PARTY_${name}_LINKS "${A_LINKS}")
  set_property(GLOBAL PROPERTY PN_THIRD_PARTY_${name}_FOLDERS "${A_FOLDERS}")
endfunction()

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

# _pn_layer_index(NAME OUT): the index of the layer called NAME, -1 when there is none.
function(_pn_layer_index wanted out)
  set(index 0)
  foreach(entry IN LISTS PN_LAYERS)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    if(name STREQUAL wanted)
      set(${out} ${index} PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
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

# _pn_link_items(TARGET OUT): what TARGET links directly (its own and its interface's links, and
# -l link options), as names: "-lfoo" and ".../libfoo.so" are "foo".
function(_pn_link_items t out)
  set(items "")
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES LINK_OPTIONS INTERFACE_LINK_OPTIONS)
    get_target_property(values ${t} ${prop})
    if(NOT values)
      continue()
    endif()
    foreach(item IN LISTS values)
      if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(item "${CMAKE_MATCH_1}")
      endif()
      if(item MATCHES "^::@" OR item STREQUAL "")
        continue()  # CMake's marks of a link made from another folder
      endif()
      if(prop MATCHES "OPTIONS$")
        if(NOT item MATCHES "^-l")
          continue()
        endif()
      endif()
      if(item MATCHES "^-l(.+)$")
        set(item "${CMAKE_MATCH_1}")
      elseif(item MATCHES "/lib([^/]+)\\.(so|a)(\\.[0-9.]+)?$")
        set(item "${CMAKE_MATCH_1}")
      endif()
      list(APPEND items "${item}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES items)
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# _pn_gather(): what every rule reads, in the caller's scope: `checked` (the targets with sources
# in the tree), and per target T: _files_T, _folders_T, _home_T, _library_T, _type_T, _layer_T,
# _layer_name_T, _deps_T (targets of the tree it links), _outside_T (everything else it links);
# per folder F: _headers_of_F, _libs_of_F, _targets_of_F; `all_folders`.
macro(_pn_gather)
  set(checked "")
  set(all_folders "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    get_target_property(sdir ${t} SOURCE_DIR)
    set(files "")
    set(folders "")
    foreach(s IN LISTS srcs)
      if(s MATCHES "^\\$<" OR s MATCHES "-NOTFOUND$")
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
    # A header-only library without sources is its folder's.
    if(NOT folders AND type STREQUAL "INTERFACE_LIBRARY")
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${sdir}" NORMALIZE inside)
      if(inside AND NOT sdir STREQUAL CMAKE_SOURCE_DIR)
        file(RELATIVE_PATH folders "${CMAKE_SOURCE_DIR}" "${sdir}")
      endif()
    endif()
    list(REMOVE_DUPLICATES folders)
    if(NOT folders)
      continue()
    endif()
    list(APPEND checked ${t})
    set(_type_${t} ${type})
    set(_files_${t} ${files})
    set(_folders_${t} ${folders})
    list(GET folders 0 _home_${t})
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
    # Its layer: the program's entry in PN_PROGRAM_LAYERS, else its home folder's.
    _pn_layer_of("${_home_${t}}" _layer_${t} _layer_name_${t})
    foreach(entry IN LISTS PN_PROGRAM_LAYERS)
      if(entry MATCHES "^${t}=(.*)$")
        set(_layer_name_${t} "${CMAKE_MATCH_1}")
        _pn_layer_index("${_layer_name_${t}}" _layer_${t})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES all_folders)

  foreach(t IN LISTS checked)
    _pn_link_items(${t} items)
    set(_deps_${t} "")
    set(_outside_${t} "")
    foreach(item IN LISTS items)
      if(item STREQUAL t)
        continue()
      elseif(item IN_LIST checked)
        list(APPEND _deps_${t} ${item})
      else()
        list(APPEND _outside_${t} ${item})
      endif()
    endforeach()
  endforeach()

  # Headers belong to the libraries of their folder (to its programs when it has none).
  foreach(f IN LISTS all_folders)
    file(GLOB _headers_of_${f} LIST_DIRECTORIES false CONFIGURE_DEPENDS
         "${CMAKE_SOURCE_DIR}/${f}/*.h" "${CMAKE_SOURCE_DIR}/${f}/*.hpp")
    set(owners ${_libs_of_${f}})
    if(NOT owners)
      set(owners ${_targets_of_${f}})
    endif()
    foreach(t IN LISTS owners)
      list(APPEND _files_${t} ${_headers_of_${f}})
      list(APPEND _owned_headers_${t} ${_headers_of_${f}})
    endforeach()
  endforeach()
endmacro()

# Rule: a target of the product links only targets of its own layer or of one below, never a
# target outside the product.
function(_pn_rule_links_go_down)
  foreach(t IN LISTS checked)
    if(_layer_${t} EQUAL -1)
      continue()
    endif()
    foreach(dep IN LISTS _deps_${t})
      if("${t}->${dep}" IN_LIST PN_LAYERING_EXCEPTIONS)
        continue()  # listed, with its reason
      endif()
      set(what "${t} (${_home_${t}}, layer ${_layer_name_${t}}) links ${dep}")
      if(_layer_${dep} EQUAL -1)
        _pn_fault("${what} (${_home_${dep}}, outside the product)")
      elseif(_layer_${dep} GREATER _layer_${t})
        _pn_fault("${what} (${_home_${dep}}, layer ${_layer_name_${dep}})")
      endif()
    endforeach()
  endforeach()
endfunction()

# Rule: a target of the product links a library from outside the tree only when its folder owns
# it (pn_third_party).
function(_pn_rule_outside_libraries)
  get_property(libraries GLOBAL PROPERTY PN_THIRD_PARTY)
  foreach(t IN LISTS checked)
    if(_layer_${t} EQUAL -1)
      continue()
    endif()
    foreach(item IN LISTS _outside_${t})
      set(owner "")
      foreach(lib IN LISTS libraries)
        get_property(links GLOBAL PROPERTY PN_THIRD_PARTY_${lib}_LINKS)
        if(item IN_LIST links)
          set(owner ${lib})
          break()
        endif()
      endforeach()
      if(NOT owner)
        _pn_fault("${t} (${_home_${t}}) links ${item}, a library the product does not know (cmake/ThirdParty.cmake)")
        continue()
      endif()
      get_property(folders GLOBAL PROPERTY PN_THIRD_PARTY_${owner}_FOLDERS)
      _pn_matches_any("${_home_${t}}" owns ${folders})
      if(NOT owns)
        _pn_fault("${t} (${_home_${t}}) links ${item} (${owner}), which only ${folders} may use")
      endif()
    endforeach()
  endforeach()
endfunction()


# Rule: no targets of the product link each other round in a cycle (a link listed in
# PN_LAYERING_EXCEPTIONS aside).
function(_pn_rule_no_link_cycles)
  set(product "")
  foreach(t IN LISTS checked)
    if(_layer_${t} GREATER -1)
      list(APPEND product ${t})
      set(_links_${t} "")
      foreach(dep IN LISTS _deps_${t})
        if(NOT "${t}->${dep}" IN_LIST PN_LAYERING_EXCEPTIONS)
          list(APPEND _links_${t} ${dep})
        endif()
      endforeach()
    endif()
  endforeach()
  _pn_cycle_members("${product}" _links_ cycle)
  if(cycle)
    list(JOIN cycle " " shown)
    _pn_fault("these link each other round in a cycle: ${shown}")
  endif()
endfunction()

# _pn_sync_links(DIR FILES...): DIR holds a link to each file under its path in the tree, and
# nothing else.
function(_pn_sync_links dir)
  set(wanted "")
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    set(link "${dir}/${rel}")
    list(APPEND wanted "${link}")
    if(IS_SYMLINK "${link}")
      file(READ_SYMLINK "${link}" current)
      if(current STREQUAL src)
        continue()
      endif()
      file(REMOVE "${link}")
    endif()
    cmake_path(GET link PARENT_PATH parent)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${src}" "${link}" SYMBOLIC)
  endforeach()
  file(GLOB_RECURSE present LIST_DIRECTORIES false "${dir}/*")
  foreach(p IN LISTS present)
    if(NOT p IN_LIST wanted)
      file(REMOVE "${p}")
    endif()
  endforeach()
endfunction()

# Each target of the product gets its own include root (its headers, and those of the folders it
# names with PN_MAY_INCLUDE); every other target of the tree sees the whole tree, privately.
function(_pn_stage_include_roots)
  set(root "${CMAKE_BINARY_DIR}/include_roots")
  set(staged "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "LIBRARY$|^EXECUTABLE$")
      continue()
    endif()
    set(scope PRIVATE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(scope INTERFACE)
    elseif(type MATCHES "LIBRARY$")
      set(scope PUBLIC)
    endif()
    if(NOT t IN_LIST checked OR _layer_${t} EQUAL -1)
      if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${t} INTERFACE "${CMAKE_SOURCE_DIR}")
      else()
        target_include_directories(${t} PRIVATE "${CMAKE_SOURCE_DIR}")
      endif()
      continue()
    endif()
    set(headers ${_owned_headers_${t}})
    get_target_property(extra ${t} PN_MAY_INCLUDE)
    if(extra)
      foreach(f IN LISTS extra)
        file(GLOB more LIST_DIRECTORIES false CONFIGURE_DEPENDS
             "${CMAKE_SOURCE_DIR}/${f}/*.h" "${CMAKE_SOURCE_DIR}/${f}/*.hpp")
        list(APPEND headers ${more})
      endforeach()
    endif()
    list(REMOVE_DUPLICATES headers)
    if(NOT headers)
      continue()
    endif()
    _pn_sync_links("${root}/${t}" ${headers})
    target_include_directories(${t} ${scope} "${root}/${t}")
    list(APPEND staged "${root}/${t}")
  endforeach()
  # Roots of targets that are gone.
  file(GLOB present LIST_DIRECTORIES true "${root}/*")
  foreach(p IN LISTS present)
    if(NOT p IN_LIST staged)
      file(REMOVE_RECURSE "${p}")
    endif()
  endforeach()
endfunction()

# _pn_wrap(OUT FIRST INDENT WIDTH WORDS...): the words as lines of at most WIDTH characters, the
# first starting with FIRST and the others with INDENT.
function(_pn_wrap out first indent width)
  set(text "")
  set(line "${first}")
  set(fresh TRUE)
  foreach(w IN LISTS ARGN)
    string(LENGTH "${line} ${w}" len)
    if(NOT fresh AND len GREATER width)
      string(APPEND text "${line}\n")
      set(line "${indent}${w}")
    elseif(fresh)
      string(APPEND line "${w}")
    else()
      string(APPEND line " ${w}")
    endif()
    set(fresh FALSE)
  endforeach()
  string(APPEND text "${line}\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The layer table: each target of the product, from the top layer down, with the targets it links
# (those of the platform as "platform a/b" for platform_a, platform_b). Written to
# layer_table.txt in the build.
function(_pn_write_layer_table)
  list(LENGTH PN_LAYERS count)
  math(EXPR top "${count} - 1")
  set(table "")
  foreach(index RANGE ${top} 0 -1)
    list(GET PN_LAYERS ${index} entry)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} layer)
    set(programs "")
    set(libraries "")
    foreach(t IN LISTS checked)
      if(_layer_${t} EQUAL index)
        if(_library_${t})
          list(APPEND libraries ${t})
        else()
          list(APPEND programs ${t})
        endif()
      endif()
    endforeach()
    list(SORT programs)
    list(SORT libraries)
    set(label "${layer}")
    foreach(t IN LISTS programs libraries)
      list(JOIN _folders_${t} " " where)
      if(NOT _library_${t})
        set(where "program, ${where}")
      endif()
      # Links from the highest layer down, then by name; the platform's last, shortened.
      set(keyed "")
      set(platform "")
      foreach(dep IN LISTS _deps_${t})
        if(dep MATCHES "^platform_(.*)$")
          list(APPEND platform "${CMAKE_MATCH_1}")
        else()
          math(EXPR key "100 - ${_layer_${dep}}")
          list(APPEND keyed "${key}:${dep}")
        endif()
      endforeach()
      list(SORT keyed)
      list(SORT platform)
      set(words "${t}")
      set(uses "")
      foreach(k IN LISTS keyed)
        string(REGEX REPLACE "^[0-9]+:" "" dep "${k}")
        list(APPEND uses "${dep}")
      endforeach()
      if(platform)
        list(JOIN platform "/" joined)
        if(uses)
          list(POP_BACK uses last)
          list(APPEND uses "${last}," "platform ${joined}")
        else()
          list(APPEND uses "platform ${joined}")
        endif()
      endif()
      if(uses)
        list(APPEND words "(${where}):" ${uses})
      else()
        list(APPEND words "(${where})")
      endif()
      string(LENGTH "${label}" len)
      set(pad "")
      if(len LESS 12)
        math(EXPR spaces "12 - ${len}")
        string(REPEAT " " ${spaces} pad)
      endif()
      _pn_wrap(lines "${label}${pad}" "                " 116 ${words})
      string(APPEND table "${lines}")
      set(label "")
    endforeach()
  endforeach()
  set(out "${CMAKE_BINARY_DIR}/layer_table.txt")
  file(WRITE "${out}.in" "${table}")
  configure_file("${out}.in" "${out}" COPYONLY)
endfunction()

# The README's layer table: `cmake --build <build> --target readme_layer_table` rewrites it from
# layer_table.txt (the test readme_layer_table_test tells when they differ).
function(_pn_add_readme_target)
  if(EXISTS "${CMAKE_SOURCE_DIR}/README.md")
    add_custom_target(readme_layer_table
      COMMAND ${CMAKE_COMMAND} -DMODE=write -DREADME=${CMAKE_SOURCE_DIR}/README.md
              -DTABLE=${CMAKE_BINARY_DIR}/layer_table.txt -P ${_PN_LAYERING_DIR}/readme_layer_table.cmake
      COMMENT "Writing the layer table of README.md from the build"
      VERBATIM)
  endif()
endfunction()

function(pn_layering_check)
  _pn_collect_targets("${CMAKE_SOURCE_DIR}" all)
  _pn_gather()
  _pn_run_rule(_pn_rule_links_go_down)
  _pn_run_rule(_pn_rule_outside_libraries)
  _pn_run_rule(_pn_rule_no_link_cycles)
  _pn_faults(faults)
  if(faults)
    list(JOIN faults "\n  " shown)
    message(FATAL_ERROR "Layering: a target breaks the layers or links a library it does not own:\n  ${shown}\n"
                        "(layers from the bottom: see PN_LAYERS in cmake/Layering.cmake; owners of outside "
                        "libraries: cmake/ThirdParty.cmake)")
  endif()
  _pn_stage_include_roots()
  _pn_write_layer_table()
  _pn_wire_layering_check()
  _pn_add_readme_target()
endfunction()
