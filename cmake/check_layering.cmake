# cmake -DMANIFEST=<file> -DPART=includes|objects -P check_layering.cmake
#
# The rules of the layering check, on what the build read and made: the includes each file of
# the tree really makes (cmake/scan_includes.sh) and the symbols and string constants of the
# objects of the product (cmake/scan_objects.cmake). Each rule records its faults through
# cmake/Rules.cmake.
# Includes, of every file of every unit (target) the build compiles:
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
#  - above platform/ (ABOVE_PLATFORM), no <filesystem>, <fstream> or <regex>.
# Objects, of every unit of the product:
#  - no thread nobody owns: nothing imports std::thread::detach or pthread_detach, nothing uses
#    std::async; above platform/, only the sources PN_THREAD_STARTERS names start a thread;
#  - above platform/, files are reached only through platform/files: no C library call that
#    reaches a file by its path, no std::filesystem operation (its path type is platform/files'
#    own), no file stream, no std::regex; programs start only through platform/process: no
#    popen, system, exec, posix_spawn, fork, vfork, _Fork, clone, forkpty, daemon or wordexp;
#    shared libraries are reached (loaded, their symbols looked up) only through
#    platform/dynlib: no dlopen, dlmopen, dlsym or dlvsym; and machine facts only through
#    platform/facts: no string constant naming a path under /proc or /sys.
# A fault listed in PN_KNOWN_FAULTS passes, and an entry there that is not found is a fault.
# Prints one line per fault and fails when there is any.
#
# The manifest sets PN_ROOT, PN_INCLUDE_ROOTS, PN_UNITS, PN_THREAD_STARTERS, PN_KNOWN_FAULTS,
# PN_CXXFILT and, per unit U: PN_UNIT_U_FILES (absolute paths), PN_UNIT_U_ALLOWED (folders
# relative to PN_ROOT), PN_UNIT_U_OS_HEADERS, PN_UNIT_U_ANY_FOLDER, PN_UNIT_U_PRODUCT,
# PN_UNIT_U_ABOVE_PLATFORM, PN_UNIT_U_INCLUDE_SCANS and PN_UNIT_U_OBJECT_SCAN (the scans'
# results), and PN_UNIT_U_LAYER, PN_UNIT_U_LAYER_NAME for a program placed by PN_PROGRAM_LAYERS
# (its files are of its layer, not their folder's); per folder F of a target: PN_FOLDER_F_LAYER
# (index from the bottom, -1 outside the product), PN_FOLDER_F_LAYER_NAME and PN_FOLDER_F_OWNS
# (libraries from outside the tree it owns); PN_THIRD_PARTY and, per library L,
# PN_THIRD_PARTY_L_HEADERS (beginnings of its header names) and PN_THIRD_PARTY_L_FOLDERS (its
# owners, as written).
cmake_minimum_required(VERSION 3.25)
if(NOT MANIFEST OR NOT PART MATCHES "^(includes|objects)$")
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<file> -DPART=includes|objects -P check_layering.cmake")
endif()
include("${MANIFEST}")
include("${CMAKE_CURRENT_LIST_DIR}/Graph.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Rules.cmake")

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


# Rule: a file of the tree is named by its tree path, not by a path relative to the includer
# (in angle brackets, only "../" and "./" are relative).
function(_rule_tree_path_not_relative shown name quoted)
  if(name MATCHES "(^|/)\\.\\.?/")
    if(quoted)
      _pn_fault("${shown}: includes \"${name}\" by a relative path; name it by its path in the tree")
    else()
      _pn_fault("${shown}: includes <${name}> by a relative path")
    endif()
  elseif(quoted AND name MATCHES "/")
    string(REGEX MATCH "^[^/]+" top "${name}")
    if(NOT top IN_LIST tree_roots)
      _pn_fault("${shown}: includes \"${name}\" by a path relative to its folder; name it by its path in the tree")
    endif()
  endif()
endfunction()

# Rule: a file of the tree is included in quotes, never in angle brackets.
function(_rule_tree_path_quoted shown name)
  string(REGEX MATCH "^[^/]+" top "${name}")
  if(name MATCHES "/" AND top IN_LIST tree_roots)
    _pn_fault("${shown}: includes <${name}> in angle brackets; a file of the tree is included in quotes")
  endif()
endfunction()

# Rule: a quoted include of the tree names a folder the unit may include from.
function(_rule_linked_folder unit shown name folder)
  if(NOT PN_UNIT_${unit}_ANY_FOLDER AND NOT folder IN_LIST PN_UNIT_${unit}_ALLOWED)
    _pn_fault("${shown}: includes \"${name}\", but ${unit} does not link the target of ${folder}")
  endif()
endfunction()

# Rule: a file of the product includes nothing from a higher layer or from outside the product.
# FROM is the includer's place: its folder, or the program it belongs to (PN_PROGRAM_LAYERS).
function(_rule_downwards shown name from folder)
  if(from STREQUAL folder OR NOT PN_PLACE_${from}_LAYER GREATER -1)
    return()
  endif()
  if(NOT DEFINED PN_FOLDER_${folder}_LAYER OR PN_FOLDER_${folder}_LAYER EQUAL -1)
    _pn_fault("${shown}: includes \"${name}\" from ${folder}, outside the product")
  elseif(PN_FOLDER_${folder}_LAYER GREATER PN_PLACE_${from}_LAYER)
    _pn_fault("${shown}: includes \"${name}\" from ${folder} (layer ${PN_FOLDER_${folder}_LAYER_NAME}), above its own layer (${PN_PLACE_${from}_LAYER_NAME})")
  endif()
endfunction()

# Records the include between two places of the product for the cycle rule.
function(_note_folder_edge shown name from folder)
  if(from STREQUAL folder OR NOT PN_PLACE_${from}_LAYER GREATER -1 OR NOT PN_FOLDER_${folder}_LAYER GREATER -1)
    return()
  endif()
  get_property(edges GLOBAL PROPERTY PN_FOLDER_EDGES)
  if(NOT "${from}>${folder}" IN_LIST edges)
    set_property(GLOBAL APPEND PROPERTY PN_FOLDER_EDGES "${from}>${folder}")
    set_property(GLOBAL APPEND PROPERTY PN_FOLDER_WITNESSES "${shown} includes \"${name}\"")
  endif()
endfunction()

# Rule: OS and socket headers only where the unit may include them.
function(_rule_os_header unit shown name)
  if(PN_UNIT_${unit}_OS_HEADERS)
    return()
  endif()
  foreach(re IN LISTS os_header_regex)
    if(name MATCHES "${re}")
      _pn_fault("${shown}: includes the OS header <${name}> (${unit}), which only platform/ may include")
      break()
    endif()
  endforeach()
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
          _pn_fault("${shown}: includes <${name}> of ${lib}, which only ${PN_THIRD_PARTY_${lib}_FOLDERS} may use")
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
  _pn_fault("${shown}: includes <${name}>, a header of no library the product knows (cmake/ThirdParty.cmake)")
endfunction()

# Rule: above platform/, no header of the file door's own (<filesystem>, <fstream>, <regex>).
function(_rule_file_door_header unit shown name)
  if(PN_UNIT_${unit}_ABOVE_PLATFORM AND name MATCHES "^(filesystem|fstream|regex)$")
    _pn_fault("${shown}: includes <${name}> (${unit}): above platform/, files go through platform/files")
  endif()
endfunction()

# The rules of one include: FILE (relative to the tree) of UNIT includes NAME, as written.
function(_check_include unit shown include)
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
  if(include MATCHES "^\"([^\"]+)\"$")
    set(name "${CMAKE_MATCH_1}")
    _rule_tree_path_not_relative("${shown}" "${name}" TRUE)
    string(REGEX MATCH "^[^/]+" top "${name}")
    if(NOT name MATCHES "/" OR NOT top IN_LIST tree_roots)
      return()
    endif()
    get_filename_component(folder "${name}" DIRECTORY)
    _rule_linked_folder(${unit} "${shown}" "${name}" "${folder}")
    _rule_downwards("${shown}" "${name}" "${from}" "${folder}")
    _note_folder_edge("${shown}" "${name}" "${from}" "${folder}")
  elseif(include MATCHES "^<([^>]+)>$")
    set(name "${CMAKE_MATCH_1}")
    _rule_tree_path_not_relative("${shown}" "${name}" FALSE)
    _rule_tree_path_quoted("${shown}" "${name}")
    string(REGEX MATCH "^[^/]+" top "${name}")
    if(name MATCHES "/" AND top IN_LIST tree_roots)
      return()
    endif()
    _rule_os_header(${unit} "${shown}" "${name}")
    _rule_third_party("${shown}" "${name}" "${folder_of_file}")
    _rule_file_door_header(${unit} "${shown}" "${name}")
  endif()
endfunction()

# _tree_path(PATH OUT): PATH, as the compiler found it, relative to the tree; a header found in
# an include root by its tree path. "" outside the tree.
function(_tree_path path out)
  cmake_path(SET path NORMALIZE "${path}")
  set(rel "")
  string(FIND "${path}" "${PN_INCLUDE_ROOTS}/" at)
  if(at EQUAL 0)
    string(LENGTH "${PN_INCLUDE_ROOTS}/" skip)
    string(SUBSTRING "${path}" ${skip} -1 rel)
    string(FIND "${rel}" "/" slash)  # past the target's root
    math(EXPR slash "${slash} + 1")
    string(SUBSTRING "${rel}" ${slash} -1 rel)
  else()
    string(FIND "${path}" "${PN_ROOT}/" at)
    if(at EQUAL 0)
      string(LENGTH "${PN_ROOT}/" skip)
      string(SUBSTRING "${path}" ${skip} -1 rel)
    endif()
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# Rule: the include rules above, on every include the scans found (once each, for every unit
# the including file belongs to); a translation unit the preprocessor could not finish is a
# fault of its own, as its includes are not all known.
function(_rule_includes)
  set(raw "")
  foreach(unit IN LISTS PN_UNITS)
    foreach(file IN LISTS PN_UNIT_${unit}_FILES)
      file(RELATIVE_PATH shown "${PN_ROOT}" "${file}")
      list(APPEND _units_of_${shown} ${unit})
    endforeach()
    foreach(scan IN LISTS PN_UNIT_${unit}_INCLUDE_SCANS)
      file(STRINGS "${scan}" lines)
      list(APPEND raw ${lines})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES raw)
  set(includes "")
  foreach(entry IN LISTS raw)
    if(entry MATCHES "^!\\|([^|]*)\\|(.*)$")
      set(error "${CMAKE_MATCH_2}")
      _tree_path("${CMAKE_MATCH_1}" shown)
      _pn_fault("${shown}: the preprocessor stopped, so not all its includes are known: ${error}")
    elseif(entry MATCHES "^([^|]+)\\|#[ \t]*include(_next)?[ \t]*([<\"][^>\"]+[>\"])")
      set(include "${CMAKE_MATCH_3}")
      set(path "${CMAKE_MATCH_1}")
      if(NOT DEFINED _tree_${path})
        _tree_path("${path}" _tree_${path})
      endif()
      if(_tree_${path})
        list(APPEND includes "${_tree_${path}}|${include}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES includes)
  foreach(entry IN LISTS includes)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} shown)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${entry}" ${bar} -1 include)
    foreach(unit IN LISTS _units_of_${shown})
      _check_include(${unit} "${shown}" "${include}")
    endforeach()
  endforeach()
endfunction()

# _demangled(SYMBOL OUT): SYMBOL as C++ writes it.
function(_demangled symbol out)
  set(${out} "${symbol}" PARENT_SCOPE)
  if(PN_CXXFILT AND symbol MATCHES "^_Z")
    execute_process(COMMAND "${PN_CXXFILT}" "${symbol}" OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(text)
      set(${out} "${text}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# _known(SOURCE WHAT... OUT): TRUE when PN_KNOWN_FAULTS lists "SOURCE:WHAT" for one of WHAT
# (the entry is marked as found).
function(_known source)
  list(POP_BACK ARGN out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(what IN LISTS ARGN)
    if("${source}:${what}" IN_LIST PN_KNOWN_FAULTS)
      set_property(GLOBAL APPEND PROPERTY PN_KNOWN_FOUND "${source}:${what}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# What a kind of symbol means, as a fault says it.
set(_meaning_thread_detach "starts a thread nobody owns")
set(_meaning_async "starts a thread nobody owns with std::async")
set(_meaning_thread_start "starts a thread of its own")
set(_meaning_file_call "reaches a file by its path")
set(_meaning_fs_operation "reaches files through std::filesystem")
set(_meaning_file_stream "opens a file stream")
set(_meaning_regex "uses std::regex")
set(_meaning_process_start "starts a process")
set(_meaning_library_load "reaches a shared library")
set(_why_threads "every thread is owned and joined with a deadline: above platform/, it comes from libs/jobs (jobs::TaskRunner, jobs::Thread)")
# Why a kind is refused above platform/ only.
set(_why_files "above platform/, files go through platform/files")
foreach(kind file_call fs_operation file_stream regex)
  set(_why_${kind} "${_why_files}")
endforeach()
set(_why_process_start "above platform/, programs start only through platform/process")
set(_why_library_load "above platform/, shared libraries are reached only through platform/dynlib")

# Rule: what the objects of the product import and define, and the paths among their strings.
function(_rule_objects)
  foreach(unit IN LISTS PN_UNITS)
    if(NOT PN_UNIT_${unit}_OBJECT_SCAN)
      continue()
    endif()
    file(STRINGS "${PN_UNIT_${unit}_OBJECT_SCAN}" lines)
    set(above ${PN_UNIT_${unit}_ABOVE_PLATFORM})
    set(seen "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^path\\|([^|]+)\\|(.*)$")
        set(source "${CMAKE_MATCH_1}")
        set(text "${CMAKE_MATCH_2}")
        _known("${source}" path known)
        if(above AND NOT known)
          string(REGEX MATCH "^/(proc|sys)" top "${text}")
          _pn_fault("${source}: names ${top} (\"${text}\") (${unit}): above platform/, machine facts go through platform/facts")
        endif()
        continue()
      endif()
      if(NOT line MATCHES "^sym\\|([^|]+)\\|([a-z_]+)\\|(.+)$")
        continue()
      endif()
      set(source "${CMAKE_MATCH_1}")
      set(kind "${CMAKE_MATCH_2}")
      set(symbol "${CMAKE_MATCH_3}")
      if(kind MATCHES "^(thread_detach|async)$")
        set(why "${_why_threads}")
      elseif(kind STREQUAL "thread_start")
        if(NOT above OR source IN_LIST PN_THREAD_STARTERS)
          continue()
        endif()
        set(why "${_why_threads}")
      elseif(above)
        set(why "${_why_${kind}}")
      else()
        continue()
      endif()
      _known("${source}" "${symbol}" "${kind}" known)
      # One fault for each source and kind: the first symbol names it.
      if(known OR "${source}|${kind}" IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${source}|${kind}")
      _demangled("${symbol}" shown)
      _pn_fault("${source}: ${_meaning_${kind}}: ${shown} (${unit}): ${why}")
    endforeach()
  endforeach()
endfunction()

# Rule: every fault PN_KNOWN_FAULTS lists is still there (so the list shrinks as they are mended).
function(_rule_known_faults_found)
  get_property(found GLOBAL PROPERTY PN_KNOWN_FOUND)
  foreach(entry IN LISTS PN_KNOWN_FAULTS)
    if(NOT entry IN_LIST found)
      _pn_fault("PN_KNOWN_FAULTS (cmake/Layering.cmake) lists ${entry}, which the build no longer finds: remove it")
    endif()
  endforeach()
endfunction()

# Rule: no two folders (places) of the product include each other, directly or round a cycle.
function(_rule_no_folder_cycles)
  get_property(folder_edges GLOBAL PROPERTY PN_FOLDER_EDGES)
  get_property(folder_witnesses GLOBAL PROPERTY PN_FOLDER_WITNESSES)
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
  _pn_fault("folders include each other round a cycle: ${shown}${how}")
endfunction()

if(PART STREQUAL "includes")
  _pn_run_rule(_rule_includes)
  _pn_run_rule(_rule_no_folder_cycles)
else()
  _pn_run_rule(_rule_objects)
  _pn_run_rule(_rule_known_faults_found)
endif()

_pn_faults(faults)
list(LENGTH faults count)
if(count GREATER 0)
  foreach(fault IN LISTS faults)
    message(NOTICE "${fault}")
  endforeach()
  message(FATAL_ERROR "${count} fault(s) break the layering (rules: cmake/check_layering.cmake, cmake/Layering.cmake)")
endif()
