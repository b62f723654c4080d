# cmake -DMANIFEST=<file> -P check_includes.cmake
#
# Checks the includes of every file of every unit (target) the manifest lists:
#  - a quoted include of the tree names a folder the unit may include from (its own folders and
#    those of the targets it links), unless the unit's ANY_FOLDER is set;
#  - an OS or socket header appears only where the unit's OS_HEADERS is set;
#  - a unit of the product (PRODUCT set) starts no thread that nobody owns: no `detach()` and
#    no `std::async` outside comments;
#  - a unit of the product above platform/ (FILE_DOOR set) reaches files only through
#    platform/files: no <filesystem>, <fstream> or <regex>, and no std::filesystem, file streams
#    or std::regex outside comments (files named in PN_FILE_DOOR_PENDING excepted).
# Prints one line per fault and fails when there is any.
#
# The manifest sets PN_ROOT, PN_UNITS and, per unit U: PN_UNIT_U_FILES (absolute paths),
# PN_UNIT_U_ALLOWED (folders relative to PN_ROOT), PN_UNIT_U_OS_HEADERS, PN_UNIT_U_ANY_FOLDER,
# PN_UNIT_U_PRODUCT and PN_UNIT_U_FILE_DOOR; and PN_FILE_DOOR_PENDING.
cmake_minimum_required(VERSION 3.25)
if(NOT MANIFEST)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<file> -P check_includes.cmake")
endif()
include("${MANIFEST}")

# The top folders of the tree: a quoted include that starts with one of them is ours.
set(tree_roots platform libs src analytics_sdk tools tests bench resources)
# Headers of the operating system and its sockets: what the platform layer exists to hide. The
# C and C++ standard headers (<cerrno>, <ctime>, <csignal>, ...) are not among them.
set(os_header_regex
  "^(sys|netinet|arpa|net|linux|asm|bits|X11)/"
  "^(unistd|fcntl|netdb|poll|pthread|dlfcn|spawn|dirent|pwd|grp|sched|semaphore|termios|ifaddrs|syslog|mntent|utmp|shadow|execinfo|elf|link|mqueue|aio|ucontext|wordexp|glob|fnmatch|libgen|strings|err|error|endian|byteswap|iconv|langinfo|signal|malloc|alloca|resolv|utime|ftw|paths)\\.h$"
  "^(windows|winsock2|ws2tcpip|winhttp|wininet|shlobj|shellapi|objbase|tlhelp32|psapi|iphlpapi|winternl|winioctl|wincrypt)\\.h$")

set(faults "")
foreach(unit IN LISTS PN_UNITS)
  foreach(file IN LISTS PN_UNIT_${unit}_FILES)
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(RELATIVE_PATH shown "${PN_ROOT}" "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(name "${CMAKE_MATCH_1}")
        if(PN_UNIT_${unit}_ANY_FOLDER OR NOT name MATCHES "/")
          continue()
        endif()
        string(REGEX MATCH "^[^/]+" top "${name}")
        if(NOT top IN_LIST tree_roots)
          continue()
        endif()
        get_filename_component(folder "${name}" DIRECTORY)
        if(NOT folder IN_LIST PN_UNIT_${unit}_ALLOWED)
          list(APPEND faults "${shown}: includes \"${name}\", but ${unit} does not link the target of ${folder}")
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(name "${CMAKE_MATCH_1}")
        if(PN_UNIT_${unit}_OS_HEADERS)
          continue()
        endif()
        foreach(re IN LISTS os_header_regex)
          if(name MATCHES "${re}")
            list(APPEND faults "${shown}: includes the OS header <${name}> (${unit}), which only platform/ may include")
            break()
          endif()
        endforeach()
      endif()
    endforeach()
    if(PN_UNIT_${unit}_PRODUCT)
      file(STRINGS "${file}" lines REGEX "detach|std::async")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "//.*$" "" code "${line}")
        if(code MATCHES "(\\.|->)[ \t]*detach[ \t]*\\(" OR code MATCHES "std::async[ \t]*[(<]")
          list(APPEND faults "${shown}: starts a thread nobody owns (detach() or std::async) in ${unit}: every thread is owned and joined with a deadline")
          break()
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

# The file door (a block of its own: it reads only the lines that name the refused headers/types).
set(door_code_regex "std::(filesystem|w?[io]?fstream|basic_[io]?fstream|w?regex|basic_regex)")
foreach(unit IN LISTS PN_UNITS)
  if(NOT PN_UNIT_${unit}_FILE_DOOR)
    continue()
  endif()
  foreach(file IN LISTS PN_UNIT_${unit}_FILES)
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(RELATIVE_PATH shown "${PN_ROOT}" "${file}")
    if(shown IN_LIST PN_FILE_DOOR_PENDING)
      continue()
    endif()
    file(STRINGS "${file}" lines REGEX "filesystem|fstream|regex")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "#[ \t]*include[ \t]*<(filesystem|fstream|regex)>")
        list(APPEND faults "${shown}: includes <${CMAKE_MATCH_1}> (${unit}): above platform/, files go through platform/files")
      elseif(code MATCHES "${door_code_regex}")
        list(APPEND faults "${shown}: uses ${CMAKE_MATCH_0} (${unit}): above platform/, files go through platform/files")
      endif()
    endforeach()
  endforeach()
endforeach()

# A header shared by several programs of one folder is read once for each.
list(REMOVE_DUPLICATES faults)
list(LENGTH faults count)
if(count GREATER 0)
  foreach(fault IN LISTS faults)
    message(NOTICE "${fault}")
  endforeach()
  message(FATAL_ERROR "${count} file(s) break the layering (rules: cmake/Layering.cmake)")
endif()
