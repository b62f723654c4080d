# cmake -DOUT=<file> -DNM=<nm> -DROOT=<tree> -DBUILD=<build> -DSOURCE_DIR=<dir> -DOBJECT_DIR=<dir> [-DPATHS=ON]
#       -P scan_objects.cmake -- <object>...
#
# What the compiler made of one target's sources, as the rules of the layering check read it
# (cmake/check_layering.cmake). Per object, named by its source relative to the tree (objects of
# generated sources are skipped), one line in OUT for each symbol it imports or defines that is
# of one of these kinds, "sym|<source>|<kind>|<symbol>" (the symbol mangled):
#   file_call      a C library function that reaches a file by its path or opens one (imported)
#   process_start  a C library function that starts a program or forks the process (imported):
#                  popen, system, the exec family, posix_spawn, fork, vfork, _Fork, clone,
#                  forkpty, daemon (forks) and wordexp (runs a shell for a command substitution)
#   library_load   a C library function that reaches a shared library (imported): loads one,
#                  dlopen, dlmopen, or looks up a symbol in one, dlsym, dlvsym
#   fs_operation   a std::filesystem operation (anything of std::filesystem but the path type and
#                  its error: status, remove_all, the directory iterators, ...)
#   file_stream    a file stream or its buffer (std::ifstream, std::ofstream, std::fstream, filebuf)
#   regex          std::regex and its machinery
#   thread_start   the start of a thread (std::thread, std::jthread, pthread_create)
#   thread_detach  std::thread::detach, pthread_detach
#   async          std::async (its own symbols or its shared states' where it is inlined)
# With PATHS, also each string constant of the object that names a path under /proc or /sys,
# narrow or wide, wherever the compiler put it (read-only data, or the immediate operands of its
# code for a short one): "path|<source>|<string>".
cmake_minimum_required(VERSION 3.25)
foreach(v OUT NM ROOT BUILD SOURCE_DIR OBJECT_DIR)
  if(NOT ${v})
    message(FATAL_ERROR "scan_objects.cmake: ${v} is not set")
  endif()
endforeach()
set(objects "")
set(after FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after)
    list(APPEND objects "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after TRUE)
  endif()
endforeach()

# The C library's functions an object may import only in the platform, by kind: one list. Its
# ways to a file by its path (a stream made from a descriptor, fdopen, is not among them: the
# descriptor comes from platform/files), to start a program or fork the process, and to load a
# shared library or look up its symbols.
set(c_calls
  "file_call=fopen fopen64 freopen freopen64 tmpfile tmpfile64 tmpnam tempnam remove rename renameat renameat2
  open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2 creat creat64
  opendir fdopendir scandir scandir64 nftw nftw64 ftw ftw64
  stat stat64 lstat lstat64 fstatat fstatat64 statx __xstat __xstat64 __lxstat __lxstat64 __fxstatat __fxstatat64
  access faccessat euidaccess eaccess unlink unlinkat rmdir mkdir mkdirat mkfifo mkfifoat mknod mknodat
  link linkat symlink symlinkat readlink readlinkat realpath canonicalize_file_name
  chmod fchmodat chown lchown fchownat truncate truncate64 utime utimes lutimes utimensat
  mkstemp mkstemp64 mkostemp mkostemp64 mkstemps mkostemps mkdtemp mktemp chdir chroot
  statvfs statvfs64 statfs statfs64"
  "process_start=popen system execv execve execvp execvpe execl execle execlp fexecve execveat
  posix_spawn posix_spawnp fork vfork _Fork clone forkpty daemon wordexp"
  "library_load=dlopen dlmopen dlsym dlvsym")
# c_kinds: the kinds above; calls_re: every name of the list; kinds: each kind of symbol the scan
# reports, with the expression its (mangled) name matches.
set(c_kinds "")
set(calls_re "")
set(kinds "")
foreach(entry IN LISTS c_calls)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} kind)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 names)
  string(REGEX REPLACE "[ \t\n]+" "|" names "${names}")
  list(APPEND c_kinds ${kind})
  list(APPEND kinds "${kind}=^(${names})$")
  list(APPEND calls_re "${names}")
endforeach()
list(JOIN calls_re "|" calls_re)
# std::filesystem operations, by their mangled names (a name is its length and its letters).
set(fs_operations
  absolute canonical copy copy_file copy_symlink create_directories create_directory
  create_directory_symlink create_hard_link create_symlink current_path equivalent exists file_size
  hard_link_count is_block_file is_character_file is_directory is_empty is_fifo is_other
  is_regular_file is_socket is_symlink last_write_time permissions proximate read_symlink relative
  remove remove_all rename resize_file space status symlink_status temp_directory_path
  weakly_canonical directory_entry directory_iterator recursive_directory_iterator)
set(ops_re "")
foreach(op IN LISTS fs_operations)
  string(LENGTH "${op}" len)
  list(APPEND ops_re "${len}${op}")
endforeach()
list(JOIN ops_re "|" ops_re)
set(prefix "^_Z(T[ISVT])?N?K?")
list(APPEND kinds
  "fs_operation=${prefix}St10filesystem(7__cxx11)?(${ops_re})[^a-z_]|${prefix}St12experimental10filesystem"
  "file_stream=${prefix}St(14basic_[io]fstream|13basic_fstream|13basic_filebuf)"
  "regex=${prefix}(St7__cxx11(11basic_regex|12regex_traits)|St8__detail(9_Compiler|8_Scanner|9_Executor|4_NFA))|^_ZSt(11regex_match|12regex_search|13regex_replace)"
  "thread_start=^_ZNSt6thread15_M_start_thread|^pthread_create$"
  "thread_detach=^_ZNSt6thread6detachEv$|^pthread_detach$"
  "async=^_ZSt5async|St13__future_base(17_Async_state_impl|15_Deferred_state)")

# _source_of(OBJECT OUT): the object's source relative to the tree, "" for a generated one.
function(_source_of object out)
  cmake_path(SET object NORMALIZE "${object}")
  cmake_path(SET dir NORMALIZE "${OBJECT_DIR}/")
  string(LENGTH "${dir}" skip)
  string(SUBSTRING "${object}" ${skip} -1 rel)
  string(REGEX REPLACE "\\.o(bj)?$" "" rel "${rel}")
  string(REPLACE "__/" "../" up "${rel}")
  set(source "")
  foreach(candidate "${SOURCE_DIR}/${up}" "/${rel}")
    cmake_path(SET candidate NORMALIZE "${candidate}")
    if(EXISTS "${candidate}")
      set(source "${candidate}")
      break()
    endif()
  endforeach()
  set(rel "")
  cmake_path(IS_PREFIX ROOT "${source}" NORMALIZE inside)
  cmake_path(IS_PREFIX BUILD "${source}" NORMALIZE generated)
  if(source AND inside AND NOT generated)
    file(RELATIVE_PATH rel "${ROOT}" "${source}")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

set(kept "")
foreach(object IN LISTS objects)
  _source_of("${object}" source)
  if(source)
    list(APPEND kept "${object}")
    cmake_path(SET normal NORMALIZE "${object}")
    set(_source_${normal} "${source}")
  endif()
endforeach()

set(body "")
if(kept)
  set(listing "${OUT}.nm")
  execute_process(COMMAND "${NM}" -A ${kept} OUTPUT_FILE "${listing}" ERROR_VARIABLE error RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scan_objects.cmake: ${NM} failed: ${error}")
  endif()
  # "<object>: [<value>] <type> <symbol>": only symbols of the kinds above are read on.
  file(STRINGS "${listing}" lines
       REGEX " (U (${calls_re})|[A-Za-z] (_Z[A-Za-z0-9_]*(filesystem|fstream|filebuf|regex|thread|async|_state)[A-Za-z0-9_]*|pthread_create|pthread_detach))$")
  file(REMOVE "${listing}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^(.*): *([0-9a-f]+ )?([A-Za-z]) ([^ ]+)$")
      continue()
    endif()
    set(object "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_3}")
    set(symbol "${CMAKE_MATCH_4}")
    cmake_path(SET object NORMALIZE "${object}")
    foreach(entry IN LISTS kinds)
      string(FIND "${entry}" "=" eq)
      string(SUBSTRING "${entry}" 0 ${eq} kind)
      math(EXPR from "${eq} + 1")
      string(SUBSTRING "${entry}" ${from} -1 re)
      if(kind IN_LIST c_kinds AND NOT type STREQUAL "U")
        continue()  # a function of that name the object defines itself
      endif()
      if(symbol MATCHES "${re}")
        string(APPEND body "sym|${_source_${object}}|${kind}|${symbol}\n")
        break()
      endif()
    endforeach()
  endforeach()
endif()

if(PATHS)
  foreach(object IN LISTS kept)
    cmake_path(SET normal NORMALIZE "${object}")
    file(STRINGS "${object}" narrow REGEX "^/(proc|sys)(/|$)")
    file(STRINGS "${object}" wide REGEX "^/(proc|sys)(/|$)" ENCODING UTF-32LE)
    foreach(text IN LISTS narrow wide)
      string(REGEX REPLACE "[^A-Za-z0-9_./%*+=:,-]" "?" text "${text}")
      string(APPEND body "path|${_source_${normal}}|${text}\n")
    endforeach()
  endforeach()
endif()
file(WRITE "${OUT}" "${body}")
