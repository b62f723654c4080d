# cmake -DMANIFEST=<file> -P check_includes.cmake
#
# Checks the includes of every file of every unit (target) the manifest lists, one rule each:
#  - an include names a file of the tree by its tree path: never by a relative path ("../x.h",
#    "./x.h", "sub/x.h") and never in angle brackets (<src/...>);
#  - a quoted include of the tree names a folder the unit may include from (its own folders and
#    those of the targets it links), unless the unit's ANY_FOLDER is set;
#  - a file of the product includes nothing from a folder of a higher layer or from outside the
#    product, and no two folders of the product include each other (directly or round a cycle; a
#    program placed by PN_PROGRAM_LAYERS counts apart from its folder);
#  - an OS or socket header appears only where the unit's OS_HEADERS is set;
#  - a file of the product includes a header of a library from outside the tree only in a folder
#    that owns it (cmake/ThirdParty.cmake), and no header that is neither the standard library's,
#    the system's nor such a library's;
#  - a unit of the product (PRODUCT set) starts no thread that nobody owns: no `detach()` and
#    no `std::async` outside comments;
#  - a unit of the product above platform/ (FILE_DOOR set) reaches files only through
#    platform/files: no <filesystem>, <fstream> or <regex>, and no std::filesystem, file streams
#    or std::regex outside comments; and machine facts only through platform/facts: no "/proc/"
#    or "/sys/" path in its code.
# Prints one line per fault and fails when there is any.
#
# The manifest sets PN_ROOT, PN_UNITS and, per unit U: PN_UNIT_U_FILES (absolute paths),
# PN_UNIT_U_ALLOWED (folders relative to PN_ROOT), PN_UNIT_U_OS_HEADERS, PN_UNIT_U_ANY_FOLDER
# PN_UNIT_U_PRODUCT and PN_UNIT_U_FILE_DOOR (and PN_UNIT_U_LAYER, PN_UNIT_U_LAYER_NAME for a program placed by
# PN_PROGRAM_LAYERS: its files are of its layer, not their folder's); per folder F of a target: PN_FOLDER_F_LAYER (index from the bottom, -1
# outside the product), PN_FOLDER_F_LAYER_NAME and PN_FOLDER_F_OWNS (libraries from outside the
# tree it owns); PN_THIRD_PARTY and, per library L, PN_THIRD_PARTY_L_HEADERS (beginnings of its
# header names) and PN_THIRD_PARTY_L_FOLDERS (its owners, as written).
cmake_minimum_required(VERSION 3.25)
if(NOT MANIFEST)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<file> -P check_includes.cmake")
endif()
include("${MANIFEST}")
include("${CMAKE_CURRENT_LIST_DIR}/Graph.cmake")

# The top folders of the tree: an include that starts with one of them is ours.
set(tree_roots platform libs src analytics_sdk tools tests bench resources)
# Headers of the operating system and its sockets: what the platform layer exists to hide. The
# C and C++ standard headers (<cerrno>, <ctime>, <csignal>, ...) are not among them.
set(os_header_regex
  "^(sys|netinet|arpa|net|linux|asm|bits|X11)/"
  "^(unistd|fcntl|netdb|poll|pthread|dlfcn|spawn|dirent|pwd|grp|sched|semaphore|termios|ifaddrs|syslog|mntent|utmp|shadow|execinfo|elf|link|mqueue|aio|ucontext|wordexp|glob|fnmatch|libgen|strings|err|error|endian|byteswap|iconv|langinfo|signal|malloc|alloca|resolv|utime|ftw|paths)\\.h$"
  "^(windows|winsock2|ws2tcpip|winhttp|wininet|shlobj|shellapi|objbase|tlhelp32|psapi|iphlpapi|winternl|winioctl|wincrypt)\\.h$")
# The C standard's headers (the C++ ones have no suffix).
set(c_standard_headers
  assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h math.h
  setjmp.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h stdio.h stdlib.h
  stdnoreturn.h string.h tgmath.h threads.h time.h uchar.h wchar.h wctype.h)

set(faults "")
set(folder_edges "")      # "from>to" for each include between two folders of the product
set(folder_witnesses "")  # beside each edge: the first file and include that made it

# _fault(TEXT): records a fault.
function(_fault text)
  set(faults ${faults} "${text}" PARENT_SCOPE)
endfunction()

# Rule: a file of the tree is named by its tree path, not by a path relative to the includer
# (in angle brackets, only "../" and "./" are relative).
function(_rule_tree_path_not_relative shown name quoted)
  if(name MATCHES "(^|/)\\.\\.?/")
    if(quoted)
      _fault("${shown}: includes \"${name}\" by a relative path; name it by its path in the tree")
    else()
      _fault("${shown}: includes <${name}> by a relative path")
    endif()
  elseif(quoted AND name MATCHES "/")
    string(REGEX MATCH "^[^/]+" top "${name}")
    if(NOT top IN_LIST tree_roots)
      _fault("${shown}: includes \"${name}\" by a path relative to its folder; name it by its path in the tree")
    endif()
  endif()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# Rule: a file of the tree is included in quotes, never in angle brackets.
function(_rule_tree_path_quoted shown name)
  string(REGEX MATCH "^[^/]+" top "${name}")
  if(name MATCHES "/" AND top IN_LIST tree_roots)
    _fault("${shown}: includes <${name}> in angle brackets; a file of the tree is included in quotes")
  endif()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# Rule: a quoted include of the tree names a folder the unit may include from.
function(_rule_linked_folder unit shown name folder)
  if(NOT PN_UNIT_${unit}_ANY_FOLDER AND NOT folder IN_LIST PN_UNIT_${unit}_ALLOWED)
    _fault("${shown}: includes \"${name}\", but ${unit} does not link the target of ${folder}")
  endif()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# Rule: a file of the product includes nothing from a higher layer or from outside the product.
# FROM is the includer's place: its folder, or the program it belongs to (PN_PROGRAM_LAYERS).
function(_rule_downwards shown name from folder)
  if(from STREQUAL folder OR NOT PN_PLACE_${from}_LAYER GREATER -1)
    return()
  endif()
  if(NOT DEFINED PN_FOLDER_${folder}_LAYER OR PN_FOLDER_${folder}_LAYER EQUAL -1)
    _fault("${shown}: includes \"${name}\" from ${folder}, outside the product")
  elseif(PN_FOLDER_${folder}_LAYER GREATER PN_PLACE_${from}_LAYER)
    _fault("${shown}: includes \"${name}\" from ${folder} (layer ${PN_FOLDER_${folder}_LAYER_NAME}), above its own layer (${PN_PLACE_${from}_LAYER_NAME})")
  endif()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# Records the include between two places of the product for the cycle rule.
function(_note_folder_edge shown name from folder)
  if(from STREQUAL folder OR NOT PN_PLACE_${from}_LAYER GREATER -1 OR NOT PN_FOLDER_${folder}_LAYER GREATER -1)
    return()
  endif()
  if(NOT "${from}>${folder}" IN_LIST folder_edges)
    set(folder_edges ${folder_edges} "${from}>${folder}" PARENT_SCOPE)
    set(folder_witnesses ${folder_witnesses} "${shown} includes \"${name}\"" PARENT_SCOPE)
  endif()
endfunction()

# Rule: OS and socket headers only where the unit may include them.
function(_rule_os_header unit shown name)
  if(PN_UNIT_${unit}_OS_HEADERS)
    return()
  endif()
  foreach(re IN LISTS os_header_regex)
    if(name MATCHES "${re}")
      _fault("${shown}: includes the OS header <${name}> (${unit}), which only platform/ may include")
      break()
    endif()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# Rule: in the product, a header of a library from outside the tree only where its folder owns
# it; any other header is the standard library's or the system's.
function(_rule_third_party shown name from)
  if(NOT DEFINED PN_FOLDER_${from}_LAYER OR PN_FOLDER_${from}_LAYER EQUAL -1)
    return()
  endif()
  if(name MATCHES "^[a-z_]+$")
    return()  # the C++ standard library's
  endif()
  foreach(lib IN LISTS PN_THIRD_PARTY)
    foreach(prefix IN LISTS PN_THIRD_PARTY_${lib}_HEADERS)
      string(FIND "${name}" "${prefix}" at)
      if(at EQUAL 0)
        if(NOT lib IN_LIST PN_FOLDER_${from}_OWNS)
          _fault("${shown}: includes <${name}> of ${lib}, which only ${PN_THIRD_PARTY_${lib}_FOLDERS} may use")
          set(faults ${faults} PARENT_SCOPE)
        endif()
        return()
      endif()
    endforeach()
  endforeach()
  if(name IN_LIST c_standard_headers)
    return()  # the C standard library's
  endif()
  foreach(re IN LISTS os_header_regex)
    if(name MATCHES "${re}")
      return()  # the system's: _rule_os_header decides
    endif()
  endforeach()
  _fault("${shown}: includes <${name}>, a header of no library the product knows (cmake/ThirdParty.cmake)")
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# _code_lines(FILE FILTER OUT): the lines of FILE that match FILTER, each without its `//` comment.
function(_code_lines file filter out)
  file(STRINGS "${file}" lines REGEX "${filter}")
  set(code "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" line "${line}")
    list(APPEND code "${line}")
  endforeach()
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

# Rule: no thread nobody owns in the product.
function(_rule_owned_threads unit shown file)
  if(NOT PN_UNIT_${unit}_PRODUCT)
    return()
  endif()
  _code_lines("${file}" "detach|std::async" lines)
  foreach(code IN LISTS lines)
    if(code MATCHES "(\\.|->)[ \t]*detach[ \t]*\\(" OR code MATCHES "std::async[ \t]*[(<]")
      _fault("${shown}: starts a thread nobody owns (detach() or std::async) in ${unit}: every thread is owned and joined with a deadline")
      break()
    endif()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# Rule: above platform/, files go through platform/files only.
function(_rule_file_door unit shown file)
  if(NOT PN_UNIT_${unit}_FILE_DOOR)
    return()
  endif()
  _code_lines("${file}" "filesystem|fstream|regex" lines)
  foreach(code IN LISTS lines)
    if(code MATCHES "#[ \t]*include[ \t]*<(filesystem|fstream|regex)>")
      _fault("${shown}: includes <${CMAKE_MATCH_1}> (${unit}): above platform/, files go through platform/files")
    elseif(code MATCHES "std::(filesystem|w?[io]?fstream|basic_[io]?fstream|w?regex|basic_regex)")
      _fault("${shown}: uses ${CMAKE_MATCH_0} (${unit}): above platform/, files go through platform/files")
    endif()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# Rule: above platform/, machine facts go through platform/facts only (no /proc or /sys path).
function(_rule_facts_door unit shown file)
  if(NOT PN_UNIT_${unit}_FILE_DOOR)
    return()
  endif()
  _code_lines("${file}" "\"/(proc|sys)/" lines)
  foreach(code IN LISTS lines)
    if(code MATCHES "\"/(proc|sys)/")
      _fault("${shown}: reads /${CMAKE_MATCH_1}/ (${unit}): above platform/, machine facts go through platform/facts")
    endif()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# Rule: no two folders (places) of the product include each other, directly or round a cycle.
function(_rule_no_folder_cycles)
  set(nodes "")
  foreach(edge IN LISTS folder_edges)
    string(REPLACE ">" ";" ends "${edge}")
    list(GET ends 0 from)
    list(GET ends 1 to)
    list(APPEND nodes ${from} ${to})
    list(APPEND out_${from} ${to})
  endforeach()
  list(REMOVE_DUPLICATES nodes)
  _pn_cycle_members("${nodes}" out_ nodes)
  if(NOT nodes)
    return()
  endif()
  list(JOIN nodes " " shown)
  set(how "")
  set(index 0)
  foreach(edge IN LISTS folder_edges)
    string(REPLACE ">" ";" ends "${edge}")
    list(GET ends 0 from)
    list(GET ends 1 to)
    if(from IN_LIST nodes AND to IN_LIST nodes)
      list(GET folder_witnesses ${index} witness)
      string(APPEND how "\n    ${from} -> ${to}: ${witness}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  _fault("folders include each other round a cycle: ${shown}${how}")
  set(faults ${faults} PARENT_SCOPE)
endfunction()

foreach(unit IN LISTS PN_UNITS)
  foreach(file IN LISTS PN_UNIT_${unit}_FILES)
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(RELATIVE_PATH shown "${PN_ROOT}" "${file}")
    get_filename_component(folder_of_file "${shown}" DIRECTORY)
    # Its place: the program it belongs to when PN_PROGRAM_LAYERS names one, else its folder.
    set(from "${folder_of_file}")
    if(DEFINED PN_UNIT_${unit}_LAYER)
      set(from "${unit}")
      set(PN_PLACE_${from}_LAYER ${PN_UNIT_${unit}_LAYER})
      set(PN_PLACE_${from}_LAYER_NAME "${PN_UNIT_${unit}_LAYER_NAME}")
    else()
      set(PN_PLACE_${from}_LAYER -1)
      if(DEFINED PN_FOLDER_${from}_LAYER)
        set(PN_PLACE_${from}_LAYER ${PN_FOLDER_${from}_LAYER})
        set(PN_PLACE_${from}_LAYER_NAME "${PN_FOLDER_${from}_LAYER_NAME}")
      endif()
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(name "${CMAKE_MATCH_1}")
        _rule_tree_path_not_relative("${shown}" "${name}" TRUE)
        string(REGEX MATCH "^[^/]+" top "${name}")
        if(NOT name MATCHES "/" OR NOT top IN_LIST tree_roots)
          continue()
        endif()
        get_filename_component(folder "${name}" DIRECTORY)
        _rule_linked_folder(${unit} "${shown}" "${name}" "${folder}")
        _rule_downwards("${shown}" "${name}" "${from}" "${folder}")
        _note_folder_edge("${shown}" "${name}" "${from}" "${folder}")
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(name "${CMAKE_MATCH_1}")
        _rule_tree_path_not_relative("${shown}" "${name}" FALSE)
        _rule_tree_path_quoted("${shown}" "${name}")
        string(REGEX MATCH "^[^/]+" top "${name}")
        if(name MATCHES "/" AND top IN_LIST tree_roots)
          continue()
        endif()
        _rule_os_header(${unit} "${shown}" "${name}")
        _rule_third_party("${shown}" "${name}" "${folder_of_file}")
      endif()
    endforeach()
    _rule_owned_threads(${unit} "${shown}" "${file}")
    _rule_file_door(${unit} "${shown}" "${file}")
    _rule_facts_door(${unit} "${shown}" "${file}")
  endforeach()
endforeach()
_rule_no_folder_cycles()

# A header shared by several programs of one folder is read once for each.
list(REMOVE_DUPLICATES faults)
list(LENGTH faults count)
if(count GREATER 0)
  foreach(fault IN LISTS faults)
    message(NOTICE "${fault}")
  endforeach()
  message(FATAL_ERROR "${count} fault(s) break the layering (rules: cmake/Layering.cmake)")
endif()
