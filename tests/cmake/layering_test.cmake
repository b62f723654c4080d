# cmake -DPN_ROOT=<tree> -DWORK_DIR=<dir> -DGENERATOR=<generator> [-DSHARD=i -DSHARDS=n] [-DONLY=regex]
#       -P layering_test.cmake
#
# Runs the layering check on a small tree made afresh for each case: a platform library, base
# and a sub-library of it, a service (the owner of curl), an app library and a test program
# that may use anything. Each case adds files and CMake lines to the clean tree, is built, and
# says where the check must stop (configure, build or nowhere) and what it must say; cases that
# plant violations which do not touch each other are rows of one tree, built once, each row
# with its own message. Then how rules report, and last the layer table of the clean tree and
# the README script that compares it.
cmake_minimum_required(VERSION 3.25)
foreach(v PN_ROOT WORK_DIR GENERATOR)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()

# The clean tree: path=content pairs ('|' stands for a line break, '`' for ';'). Every file
# compiles: the check reads what the compiler makes of it.
set(clean_files
  "platform/fd/fd.h=#include <cstdio>"
  "platform/fd/fd_posix.cpp=#include \"platform/fd/fd.h\"|#include <unistd.h>|#include <sys/socket.h>"
  "src/common/base/util.h=#include \"platform/fd/fd.h\""
  "src/common/base/util.cpp=#include \"src/common/base/util.h\"|#include <cerrno>"
  "src/common/base/hash/hash.h=#include <cstdint>"
  "src/common/base/hash/hash.cpp=#include \"src/common/base/hash/hash.h\""
  "src/common/net/client.h=#include \"src/common/base/util.h\""
  "src/common/net/client.cpp=#include \"src/common/net/client.h\"|#include \"client.h\"|#include <curl/curl.h>"
  "src/boot/app.h=#include \"src/common/net/client.h\""
  "src/boot/app.cpp=#include \"src/boot/app.h\""
  "tests/net/net_test.cpp=#include \"src/boot/app.h\"|#include \"platform/fd/fd.h\"|#include <sys/socket.h>|#include <unistd.h>|#include <gtest/gtest.h>|int main() {}")
set(clean_cmake [=[
cmake_minimum_required(VERSION 3.25)
project(layering_fixture LANGUAGES CXX)
include(${PN_ROOT}/cmake/Layering.cmake)
set(PN_KNOWN_FAULTS)
pn_third_party(curl HEADERS curl/ LINKS curl FOLDERS src/common/net)
add_library(platform_fd STATIC platform/fd/fd_posix.cpp)
add_library(base STATIC src/common/base/util.cpp)
add_library(base_hash STATIC src/common/base/hash/hash.cpp)
add_library(net STATIC src/common/net/client.cpp)
add_library(app STATIC src/boot/app.cpp)
add_executable(net_test tests/net/net_test.cpp)
target_link_libraries(base PUBLIC platform_fd)
target_link_libraries(net PUBLIC base)
target_link_libraries(app PUBLIC net)
target_link_libraries(net_test PRIVATE app)
]=])

# Writes the clean tree into DIR/src, with FILES ("path=line|line", '`' standing for ';') on top
# and EXTRA_CMAKE added to its CMakeLists.txt.
function(write_tree dir extra_cmake)
  file(REMOVE_RECURSE "${dir}")
  string(ASCII 59 semicolon)
  foreach(entry IN LISTS clean_files ARGN)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} path)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 content)
    string(REPLACE "|" "\n" content "${content}")
    string(REPLACE "`" "${semicolon}" content "${content}")
    file(WRITE "${dir}/src/${path}" "${content}\n")
  endforeach()
  string(REPLACE "\${PN_ROOT}" "${PN_ROOT}" head "${clean_cmake}")
  file(WRITE "${dir}/src/CMakeLists.txt" "${head}${extra_cmake}\npn_layering_check()\n")
endfunction()

# run_case runs one case. STAGE: where it must fail (configure or build), or "none". EXPECT: a
# regular expression the output must match. FILES: extra path=content pairs. CMAKE: extra lines.
# TARGET: what the build step builds (default: the check, pn_layering_check, with the objects it
# reads; pn_layering_includes for the include half alone).
# EDIT: after a first build that must pass, a path=content pair appended to a file before the
# second build.
set(failures "")
if(GENERATOR MATCHES "Ninja")
  set(keep_going -k 0)
else()
  set(keep_going -k)
endif()
# SHARD/SHARDS: run only every SHARDS-th case from the SHARD-th (so ctest runs them side by side);
# ONLY: a regular expression, run only the cases whose names match it.
if(NOT SHARDS)
  set(SHARDS 1)
  set(SHARD 0)
endif()
set(case_index 0)
# _take_case(OUT): OUT is TRUE when the next case is this shard's.
function(_take_case out)
  math(EXPR mine "${case_index} % ${SHARDS}")
  math(EXPR next "${case_index} + 1")
  set(case_index ${next} PARENT_SCOPE)
  if(mine EQUAL SHARD)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
# _wanted(NAMES OUT), in the case's scope: OUT is TRUE when the next case is this shard's and ONLY,
# when set, matches NAMES; case_index goes on in the caller's caller too.
macro(_wanted names out)
  _take_case(${out})
  set(case_index ${case_index} PARENT_SCOPE)
  if(${out} AND ONLY AND NOT "${names}" MATCHES "${ONLY}")
    set(${out} FALSE)
  endif()
endmacro()

# _build_tree(DIR CMAKE TARGET EDIT FILES... ): writes the tree and builds TARGET (empty: the check,
# pn_layering_check); sets `stage` (where it stopped: configure, build or none) and `output` in the
# caller's scope.
function(_build_tree dir cmake target edit)
  if(NOT target)
    set(target pn_layering_check)
  endif()
  write_tree("${dir}" "${cmake}" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${dir}/src" -B "${dir}/build" -G "${GENERATOR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(stage configure)
  if(rc EQUAL 0)
    # Every step that can run runs: the include check too where an object cannot be built.
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${dir}/build" --target ${target} -- ${keep_going}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(stage build)
    if(rc EQUAL 0 AND edit)
      # A later edit: the file's time must differ from the check's stamp.
      execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1)
      string(FIND "${edit}" "=" eq)
      string(SUBSTRING "${edit}" 0 ${eq} path)
      math(EXPR from "${eq} + 1")
      string(SUBSTRING "${edit}" ${from} -1 content)
      file(APPEND "${dir}/src/${path}" "${content}\n")
      execute_process(COMMAND ${CMAKE_COMMAND} --build "${dir}/build" --target ${target} -- ${keep_going}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    endif()
  endif()
  if(rc EQUAL 0)
    set(stage none)
  endif()
  set(stage ${stage} PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

function(run_case name)
  _wanted("${name}" take)
  if(NOT take)
    return()
  endif()
  cmake_parse_arguments(A "" "STAGE;EXPECT;CMAKE;EDIT;TARGET" "FILES" ${ARGN})
  set(dir "${WORK_DIR}/${name}")
  _build_tree("${dir}" "${A_CMAKE}" "${A_TARGET}" "${A_EDIT}" ${A_FILES})
  set(fault "")
  if(NOT stage STREQUAL A_STAGE)
    set(fault "stopped at '${stage}', expected '${A_STAGE}'")
  elseif(A_EXPECT AND NOT output MATCHES "${A_EXPECT}")
    set(fault "output does not match '${A_EXPECT}'")
  endif()
  if(fault)
    set(failures "${failures}${name}: ${fault}\n--- output ---\n${output}\n" PARENT_SCOPE)
  else()
    message(STATUS "${name}: ok")
    file(REMOVE_RECURSE "${dir}")
  endif()
endfunction()

# row(NAME [FILES ...] [CMAKE lines] [EXPECT regex]): one case for the next run_rows, with files
# of its own.
function(row name)
  cmake_parse_arguments(A "" "CMAKE;EXPECT" "FILES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY PN_TEST_ROWS ${name})
  set_property(GLOBAL PROPERTY PN_TEST_ROW_${name}_FILES "${A_FILES}")
  set_property(GLOBAL PROPERTY PN_TEST_ROW_${name}_CMAKE "${A_CMAKE}")
  set_property(GLOBAL PROPERTY PN_TEST_ROW_${name}_EXPECT "${A_EXPECT}")
endfunction()

# run_rows(NAME STAGE stage [TARGET target]): the rows given since the last run_rows, planted
# together in one tree, so one build answers them all: it must stop at STAGE, and the output must
# match each row's EXPECT.
function(run_rows name)
  get_property(rows GLOBAL PROPERTY PN_TEST_ROWS)
  set_property(GLOBAL PROPERTY PN_TEST_ROWS "")
  list(JOIN rows " " names)
  _wanted("${name} ${names}" take)
  if(NOT take)
    return()
  endif()
  cmake_parse_arguments(A "" "STAGE;TARGET" "" ${ARGN})
  set(files "")
  set(cmake "")
  foreach(r IN LISTS rows)
    get_property(more GLOBAL PROPERTY PN_TEST_ROW_${r}_FILES)
    get_property(lines GLOBAL PROPERTY PN_TEST_ROW_${r}_CMAKE)
    list(APPEND files ${more})
    string(APPEND cmake "${lines}\n")
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(dir "${WORK_DIR}/${name}")
  _build_tree("${dir}" "${cmake}" "${A_TARGET}" "" ${files})
  set(faults "")
  if(NOT stage STREQUAL A_STAGE)
    string(APPEND faults "${name}: stopped at '${stage}', expected '${A_STAGE}'\n")
  endif()
  foreach(r IN LISTS rows)
    get_property(expect GLOBAL PROPERTY PN_TEST_ROW_${r}_EXPECT)
    if(expect AND NOT output MATCHES "${expect}")
      string(APPEND faults "${name}/${r}: output does not match '${expect}'\n")
    else()
      message(STATUS "${name}/${r}: ok")
    endif()
  endforeach()
  if(faults)
    set(failures "${failures}${faults}--- output ---\n${output}\n" PARENT_SCOPE)
  else()
    file(REMOVE_RECURSE "${dir}")
  endif()
endfunction()

run_case(clean STAGE none)

# Includes, as the preprocessor makes them: the rows share one tree, and each must be found.
row(os_header_above_platform
  FILES "src/common/net/socket_use.cpp=#include <sys/socket.h>"
  CMAKE "target_sources(net PRIVATE src/common/net/socket_use.cpp)"
  EXPECT "src/common/net/socket_use.cpp: includes the OS header <sys/socket.h> \\(net\\)")
row(os_header_through_a_macro
  FILES "src/common/net/macro.cpp=#define OS_HEADER <sys/socket.h>|#include OS_HEADER"
  CMAKE "target_sources(net PRIVATE src/common/net/macro.cpp)"
  EXPECT "src/common/net/macro.cpp: includes the OS header <sys/socket.h> \\(net\\)")
row(os_header_on_a_continued_line
  FILES "src/common/net/continued.cpp=#include \\|  <sys/socket.h>"
  CMAKE "target_sources(net PRIVATE src/common/net/continued.cpp)"
  EXPECT "src/common/net/continued.cpp: includes the OS header <sys/socket.h> \\(net\\)")
row(os_header_after_a_comment
  FILES "src/common/net/commented.cpp=/* c */ #include <sys/socket.h>"
  CMAKE "target_sources(net PRIVATE src/common/net/commented.cpp)"
  EXPECT "src/common/net/commented.cpp: includes the OS header <sys/socket.h> \\(net\\)")
row(os_header_already_read_through_the_standard_library
  FILES "src/common/net/again.cpp=#include <thread>|#include <pthread.h>"
  CMAKE "target_sources(net PRIVATE src/common/net/again.cpp)"
  EXPECT "src/common/net/again.cpp: includes the OS header <pthread.h> \\(net\\)")
row(os_header_in_a_header_of_the_folder
  FILES "src/common/base/fd_peek.h=#include <fcntl.h>" "src/common/base/fd_peek.cpp=#include \"src/common/base/fd_peek.h\""
  CMAKE "target_sources(base PRIVATE src/common/base/fd_peek.cpp)"
  EXPECT "src/common/base/fd_peek.h: includes the OS header <fcntl.h> \\(base\\)")
row(include_of_a_target_not_linked
  FILES "src/common/net/reach_up.cpp=#include \"src/boot/app.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/reach_up.cpp)"
  EXPECT "src/common/net/reach_up.cpp: includes \"src/boot/app.h\", but net does not link the target of src/boot")
row(include_through_a_dependency_of_a_dependency
  FILES "src/boot/direct_fd.cpp=#include \"platform/fd/fd.h\""
  CMAKE "target_sources(app PRIVATE src/boot/direct_fd.cpp)"
  EXPECT "src/boot/direct_fd.cpp: includes \"platform/fd/fd.h\", but app does not link the target of platform/fd")
row(sub_folder_is_a_target_of_its_own
  FILES "src/common/net/hash_use.cpp=#include \"src/common/base/hash/hash.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/hash_use.cpp)"
  EXPECT "hash_use.cpp: includes \"src/common/base/hash/hash.h\", but net does not link the target of src/common/base/hash")
row(file_stream_header_above_platform
  FILES "src/common/net/settings_file.cpp=#include <fstream>"
  CMAKE "target_sources(net PRIVATE src/common/net/settings_file.cpp)"
  EXPECT "src/common/net/settings_file.cpp: includes <fstream> \\(net\\): above platform/, files go through platform/files")
row(relative_include
  FILES "src/common/net/reach.cpp=#include \"../base/util.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/reach.cpp)"
  EXPECT "src/common/net/reach.cpp: includes \"../base/util.h\" by a relative path")
row(include_relative_to_the_folder
  FILES "src/common/base/hash_use.cpp=#include \"hash/hash.h\""
  CMAKE "target_sources(base PRIVATE src/common/base/hash_use.cpp)"
  EXPECT "src/common/base/hash_use.cpp: includes \"hash/hash.h\" by a path relative to its folder")
row(relative_include_in_a_test
  FILES "tests/net/helper.h=#include \"../../src/boot/app.h\"" "tests/net/helper_test.cpp=#include \"tests/net/helper.h\""
  CMAKE "target_sources(net_test PRIVATE tests/net/helper_test.cpp)"
  EXPECT "tests/net/helper.h: includes \"../../src/boot/app.h\" by a relative path")
row(angle_brackets_into_the_tree
  FILES "src/boot/angle.cpp=#include <src/common/net/client.h>"
  CMAKE "target_sources(app PRIVATE src/boot/angle.cpp)"
  EXPECT "src/boot/angle.cpp: includes <src/common/net/client.h> in angle brackets")
row(angle_brackets_past_the_links
  FILES "src/common/base/angle.h=#include <src/boot/app.h>" "src/common/base/angle.cpp=#include \"src/common/base/angle.h\""
  CMAKE "target_sources(base PRIVATE src/common/base/angle.cpp)"
  EXPECT "src/common/base/angle.h: includes <src/boot/app.h> in angle brackets")
row(outside_header_in_a_folder_that_does_not_own_it
  FILES "src/boot/fetch.cpp=#include <curl/curl.h>"
  CMAKE "target_sources(app PRIVATE src/boot/fetch.cpp)"
  EXPECT "src/boot/fetch.cpp: includes <curl/curl.h> of curl, which only src/common/net may use")
row(header_of_an_unknown_library
  FILES "src/common/base/json.h=#include <yaml-cpp/yaml.h>" "src/common/base/json.cpp=#include \"src/common/base/json.h\""
  CMAKE "target_sources(base PRIVATE src/common/base/json.cpp)"
  EXPECT "src/common/base/json.h: includes <yaml-cpp/yaml.h>, a header of no library the product knows")
run_rows(planted_includes STAGE build TARGET pn_layering_includes)
run_case(edit_after_a_clean_build STAGE build TARGET pn_layering_includes
  EDIT "src/common/base/util.cpp=#include \"src/boot/app.h\""
  EXPECT "src/common/base/util.cpp: includes \"src/boot/app.h\", but base does not link the target of src/boot")

# Threads, files, processes, libraries and machine facts, from the objects the build made: every
# thread is owned, and above platform/ files are reached only through platform/files, programs
# start only through platform/process, shared libraries are reached only through platform/dynlib
# and machine facts come only through platform/facts. The rows share one tree, and each must be
# found.
row(detached_thread_in_the_product
  FILES "src/common/net/spawn.cpp=#include <thread>|void Spawn() { std::thread([] {}).detach()` }"
  CMAKE "target_sources(net PRIVATE src/common/net/spawn.cpp)"
  EXPECT "src/common/net/spawn.cpp: starts a thread nobody owns: std::thread::detach\\(\\) \\(net\\)")
row(detach_through_a_pointer_in_the_platform
  FILES "platform/fd/spawn_posix.cpp=#include <thread>|void Spawn(std::thread* t) { t->detach()` }"
  CMAKE "target_sources(platform_fd PRIVATE platform/fd/spawn_posix.cpp)"
  EXPECT "platform/fd/spawn_posix.cpp: starts a thread nobody owns: std::thread::detach\\(\\) \\(platform_fd\\)")
row(async_from_a_header_of_the_product
  FILES "src/common/base/later.h=#include <future>|inline void Later() { std::async([] {}).get()` }"
        "src/common/base/later.cpp=#include \"src/common/base/later.h\"|void UseLater() { Later()` }"
  CMAKE "target_sources(base PRIVATE src/common/base/later.cpp)"
  EXPECT "src/common/base/later.cpp: starts a thread nobody owns with std::async")
row(thread_started_with_new_and_never_joined
  FILES "src/common/net/leak.cpp=#include <thread>|void Leak() { new std::thread([] {})` }"
  CMAKE "target_sources(net PRIVATE src/common/net/leak.cpp)"
  EXPECT "src/common/net/leak.cpp: starts a thread of its own: std::thread::_M_start_thread.* \\(net\\): every thread is owned")
row(c_stdio_through_std
  FILES "src/common/base/open.cpp=#include <cstdio>|std::FILE* Open() { return std::fopen(\"x\", \"r\")` }"
  CMAKE "target_sources(base PRIVATE src/common/base/open.cpp)"
  EXPECT "src/common/base/open.cpp: reaches a file by its path: fopen \\(base\\): above platform/, files go through platform/files")
row(filesystem_operation_found_by_argument_dependent_lookup
  FILES "platform/fd/path.h=#include <filesystem>|namespace pf { using Path = std::filesystem::path` }"
        "src/common/base/clean.cpp=#include \"platform/fd/path.h\"|void Clean(const pf::Path& p) { remove_all(p)` }"
  CMAKE "target_sources(base PRIVATE src/common/base/clean.cpp)"
  EXPECT "src/common/base/clean.cpp: reaches files through std::filesystem: std::filesystem::remove_all\\(std::filesystem::__cxx11::path const&\\) \\(base\\)")
row(filesystem_operation_after_using_namespace_std
  FILES "platform/fd/path.h=#include <filesystem>|namespace pf { using Path = std::filesystem::path` }"
        "src/common/base/wipe.cpp=#include \"platform/fd/path.h\"|using namespace std`|void Wipe() { filesystem::remove_all(\"x\")` }"
  CMAKE "target_sources(base PRIVATE src/common/base/wipe.cpp)"
  EXPECT "src/common/base/wipe.cpp: reaches files through std::filesystem: std::filesystem::remove_all.* \\(base\\)")
row(file_stream_reached_through_a_header_of_the_platform
  FILES "platform/fd/stream.h=#include <fstream>"
        "src/common/base/out.cpp=#include \"platform/fd/stream.h\"|void Out() { std::ofstream(\"x\") << 1` }"
  CMAKE "target_sources(base PRIVATE src/common/base/out.cpp)"
  EXPECT "src/common/base/out.cpp: opens a file stream: std::basic_ofstream.* \\(base\\)")
row(regex_in_the_product
  FILES "src/common/base/match.cpp=#include <regex>|bool M(const char* s) { return std::regex_match(s, std::regex(\"a\"))` }"
  CMAKE "target_sources(base PRIVATE src/common/base/match.cpp)"
  EXPECT "src/common/base/match.cpp: includes <regex> \\(base\\).*src/common/base/match.cpp: uses std::regex")
row(machine_fact_path_above_platform
  FILES "src/common/base/mem.cpp=extern int Read(const char*)`|int Mem() { return Read(\"/proc/meminfo\") + Read(\"/sys/class/dmi/id/board_name\")` }"
  CMAKE "target_sources(base PRIVATE src/common/base/mem.cpp)"
  EXPECT "src/common/base/mem.cpp: names /proc \\(\"/proc/meminfo\"\\) \\(base\\): above platform/, machine facts go through platform/facts.*src/common/base/mem.cpp: names /sys")
row(machine_fact_path_from_two_literals
  FILES "src/common/net/split.cpp=extern int Read(const char*)`|int Split() { return Read(\"/pr\" \"oc/self/status\")` }"
  CMAKE "target_sources(net PRIVATE src/common/net/split.cpp)"
  EXPECT "src/common/net/split.cpp: names /proc \\(\"/proc/self/status\"\\) \\(net\\)")
row(machine_fact_path_in_raw_and_wide_strings
  FILES "src/boot/raw.cpp=#include <string>|extern int Read(const std::string&)`|extern int ReadW(const std::wstring&)`|int Raw() { return Read(R\"(/proc/self/mountinfo)\") + ReadW(L\"/sys/block\")` }"
  CMAKE "target_sources(app PRIVATE src/boot/raw.cpp)"
  EXPECT "src/boot/raw.cpp: names /proc \\(\"/proc/self/.*src/boot/raw.cpp: names /sys \\(\"/sys/block\"\\)")
row(program_start_through_the_c_library
  FILES "src/common/base/list.cpp=#include <cstdio>|int List() { return pclose(popen(\"ls\", \"r\"))` }"
  CMAKE "target_sources(base PRIVATE src/common/base/list.cpp)"
  EXPECT "src/common/base/list.cpp: starts a process: popen \\(base\\): above platform/, programs start only through platform/process")
row(program_start_in_a_program_of_the_product
  FILES "src/main.cpp=#include <cstdlib>|#include \"src/boot/app.h\"|int main() { return std::system(\"true\")` }"
  CMAKE "add_executable(installer src/main.cpp)\ntarget_link_libraries(installer PRIVATE app)\nset(PN_PROGRAM_LAYERS installer=app)"
  EXPECT "src/main.cpp: starts a process: system \\(installer\\): above platform/, programs start only through platform/process")
# The other ways to start a process or reach a shared library, each declared by hand as a file
# above platform/ can without an OS header: "function#return type#parameters#arguments".
set(process_and_library_calls
  "execv#int#const char*, char* const*#\"x\", nullptr"
  "execve#int#const char*, char* const*, char* const*#\"x\", nullptr, nullptr"
  "execvp#int#const char*, char* const*#\"x\", nullptr"
  "execvpe#int#const char*, char* const*, char* const*#\"x\", nullptr, nullptr"
  "execl#int#const char*, const char*, ...#\"x\", \"x\", nullptr"
  "execle#int#const char*, const char*, ...#\"x\", \"x\", nullptr, nullptr"
  "execlp#int#const char*, const char*, ...#\"x\", \"x\", nullptr"
  "fexecve#int#int, char* const*, char* const*#0, nullptr, nullptr"
  "execveat#int#int, const char*, char* const*, char* const*, int#0, \"x\", nullptr, nullptr, 0"
  "posix_spawn#int#int*, const char*, const void*, const void*, char* const*, char* const*#nullptr, \"x\", nullptr, nullptr, nullptr, nullptr"
  "posix_spawnp#int#int*, const char*, const void*, const void*, char* const*, char* const*#nullptr, \"x\", nullptr, nullptr, nullptr, nullptr"
  "fork#int##"
  "vfork#int##"
  "_Fork#int##"
  "clone#int#int (*)(void*), void*, int, void*, ...#nullptr, nullptr, 0, nullptr"
  "forkpty#int#int*, char*, const void*, const void*#nullptr, nullptr, nullptr, nullptr"
  "daemon#int#int, int#0, 0"
  "wordexp#int#const char*, void*, int#\"x\", nullptr, 0"
  "dlopen#void*#const char*, int#\"x\", 0"
  "dlmopen#void*#long, const char*, int#0, \"x\", 0"
  "dlsym#void*#void*, const char*#nullptr, \"x\""
  "dlvsym#void*#void*, const char*, const char*#nullptr, \"x\", \"V_1\"")
foreach(entry IN LISTS process_and_library_calls)
  string(REPLACE "#" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 type)
  list(GET parts 2 params)
  list(GET parts 3 args)
  if(name MATCHES "^dl")
    set(file "src/boot/load_${name}.cpp")
    set(target app)
    set(fault "reaches a shared library: ${name} \\(app\\): above platform/, shared libraries are reached only through platform/dynlib")
  else()
    set(file "src/common/net/start_${name}.cpp")
    set(target net)
    set(fault "starts a process: ${name} \\(net\\): above platform/, programs start only through platform/process")
  endif()
  row(calls_${name}
    FILES "${file}=extern \"C\" ${type} ${name}(${params})`|long Call_${name}() { return (long)${name}(${args})` }"
    CMAKE "target_sources(${target} PRIVATE ${file})"
    EXPECT "${file}: ${fault}")
endforeach()
row(known_fault_names_one_function_only
  FILES "src/common/base/tolerated.cpp=#include <cstdio>|std::FILE* Open() { return std::fopen(\"x\", \"r\")` }|int Gone() { return std::remove(\"x\")` }"
  CMAKE "target_sources(base PRIVATE src/common/base/tolerated.cpp)\nlist(APPEND PN_KNOWN_FAULTS src/common/base/tolerated.cpp:fopen)"
  EXPECT "src/common/base/tolerated.cpp: reaches a file by its path: remove \\(base\\)")
row(known_fault_that_is_gone
  CMAKE "list(APPEND PN_KNOWN_FAULTS src/common/base/util.cpp:fopen)"
  EXPECT "PN_KNOWN_FAULTS \\(cmake/Layering.cmake\\) lists src/common/base/util.cpp:fopen, which the build no longer finds")
run_rows(planted_in_the_objects STAGE build)

# What must pass: the same words in comments, switched off, below or outside the product, by the
# thread starters, the platform's path type alone, a program started and a library loaded and
# its symbol looked up through the platform, names that only look like the C library's, listed
# known faults. One tree for them all.
row(os_headers_in_comments_and_switched_off
  FILES "src/common/net/quiet.cpp=// #include <sys/socket.h>|/*|#include <unistd.h>|*/|#if 0|#include <fcntl.h>|#endif"
  CMAKE "target_sources(net PRIVATE src/common/net/quiet.cpp)")
row(folder_named_as_may_include
  FILES "src/common/net/hash_use.cpp=#include \"src/common/base/hash/hash.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/hash_use.cpp)\nset_target_properties(net PROPERTIES PN_MAY_INCLUDE src/common/base/hash)")
row(threads_of_the_starters_the_platform_and_outside_the_product
  FILES "src/common/base/runner.cpp=#include <thread>|void Run() { std::thread([] {}).join()` }"
        "platform/fd/crash_posix.cpp=#include <thread>|void Crash() { std::thread([] {}).join()` }"
        "src/common/base/note.h=// never detach() a thread, never std::async(...)|int detached_count = 0` // not std::async( either"
        "tests/net/spawn_test.cpp=#include <thread>|#include <future>|void Spawn() { std::thread([] {}).detach()` }|auto f = std::async([] {})`"
  CMAKE "target_sources(base PRIVATE src/common/base/runner.cpp)\ntarget_sources(platform_fd PRIVATE platform/fd/crash_posix.cpp)\ntarget_sources(net_test PRIVATE tests/net/spawn_test.cpp)\nset(PN_THREAD_STARTERS src/common/base/runner.cpp)")
row(path_type_of_the_platform_alone
  FILES "platform/fd/path.h=#include <filesystem>|namespace pf { using Path = std::filesystem::path` }"
        "src/common/base/join.cpp=#include \"platform/fd/path.h\"|pf::Path Join(const pf::Path& a) { return (a / \"b\").parent_path().lexically_normal()` }"
  CMAKE "target_sources(base PRIVATE src/common/base/join.cpp)")
row(files_below_and_outside_the_product_and_comments
  FILES "platform/fd/walk_posix.cpp=#include <filesystem>|#include <fstream>|#include <cstdio>|void Walk() { std::filesystem::remove_all(\"x\")` std::ofstream(\"y\") << 1` std::fclose(std::fopen(\"z\", \"r\"))` }"
        "tests/net/files_test.cpp=#include <regex>|#include <fstream>|std::ifstream in(\"x\")`"
        "src/common/net/note.h=// never std::filesystem nor <fstream> here: platform/files"
  CMAKE "target_sources(platform_fd PRIVATE platform/fd/walk_posix.cpp)\ntarget_sources(net_test PRIVATE tests/net/files_test.cpp)")
row(machine_fact_paths_below_the_product_and_in_comments
  FILES "platform/fd/mem_posix.cpp=extern int Read(const char*)`|int Mem() { return Read(\"/proc/meminfo\")` }"
        "src/common/net/mem_note.cpp=// the counters come from \"/proc/meminfo\", read by platform/facts"
  CMAKE "target_sources(platform_fd PRIVATE platform/fd/mem_posix.cpp)\ntarget_sources(net PRIVATE src/common/net/mem_note.cpp)")
row(known_fault_passes
  FILES "src/common/base/open.cpp=#include <cstdio>|std::FILE* Open() { return std::fopen(\"x\", \"r\")` }"
        "src/common/net/leak.cpp=#include <thread>|void Leak() { new std::thread([] {})` }"
  CMAKE "target_sources(base PRIVATE src/common/base/open.cpp)\ntarget_sources(net PRIVATE src/common/net/leak.cpp)\nset(PN_KNOWN_FAULTS src/common/base/open.cpp:fopen src/common/net/leak.cpp:thread_start)")
row(process_starts_and_library_loads_in_the_platform_and_outside_the_product
  FILES "platform/fd/process.h=int Run(const char* exe)`|void* Load(const char* path)`"
        "platform/fd/process_posix.cpp=#include \"platform/fd/process.h\"|#include <cstdio>|#include <cstdlib>|#include <dlfcn.h>|#include <spawn.h>|#include <unistd.h>|int Run(const char* exe) { char* argv[] = {const_cast<char*>(exe), nullptr}` pid_t pid = fork()` if (pid == 0) execv(exe, argv)` posix_spawnp(&pid, exe, nullptr, nullptr, argv, environ)` return pclose(popen(exe, \"r\")) + std::system(exe)` }|void* Load(const char* path) { return dlsym(dlopen(path, RTLD_NOW), \"Init\")` }"
        "src/common/base/start.cpp=#include \"platform/fd/process.h\"|int Start() { return Run(\"ls\") + (Load(\"libz.so.1\") != nullptr)` }"
        "tests/net/process_test.cpp=#include <cstdio>|#include <cstdlib>|#include <unistd.h>|int Probe() { return fork() + std::system(\"true\") + pclose(popen(\"ls\", \"r\"))` }"
  CMAKE "target_sources(platform_fd PRIVATE platform/fd/process_posix.cpp)\ntarget_sources(base PRIVATE src/common/base/start.cpp)\ntarget_sources(net_test PRIVATE tests/net/process_test.cpp)")
row(names_that_only_look_like_process_starts
  FILES "src/common/net/look_alike.h=namespace net { int system(const char* what)` int daemon(bool on)` struct Job { Job* clone() const` int fork()` void* dlsym(const char* name)` }` }"
        "src/common/net/look_alike.cpp=#include \"src/common/net/look_alike.h\"|// popen, std::system, dlopen and dlsym are the platform's|int Use(net::Job& j) { return net::system(\"dlopen\") + net::daemon(true) + j.fork() + (j.clone() != nullptr) + (j.dlsym(\"wordexp\") != nullptr)` }"
  CMAKE "target_sources(net PRIVATE src/common/net/look_alike.cpp)")
row(program_placed_above_its_folder
  FILES "src/main.cpp=#include \"src/boot/app.h\"|int main() {}"
  CMAKE "add_executable(installer src/main.cpp)\ntarget_link_libraries(installer PRIVATE app)\nset(PN_PROGRAM_LAYERS installer=app)")
run_rows(forms_that_pass STAGE none)

# Links, when configuring.
run_case(link_to_a_higher_layer STAGE configure
  CMAKE "target_link_libraries(base PUBLIC net)"
  EXPECT "base \\(src/common/base, layer base\\) links net \\(src/common/net, layer services\\)")
run_case(link_to_a_library_outside_the_product STAGE configure
  FILES "tools/fake/fake.cpp=#include <cstdio>"
  CMAKE "add_library(fake STATIC tools/fake/fake.cpp)\ntarget_link_libraries(net PUBLIC fake)"
  EXPECT "net \\(src/common/net, layer services\\) links fake \\(tools/fake, outside the product\\)")
run_case(listed_exception STAGE none
  CMAKE "target_link_libraries(base PUBLIC net)\nset(PN_LAYERING_EXCEPTIONS base->net)")
run_case(outside_link_by_a_folder_that_does_not_own_it STAGE configure
  CMAKE "target_link_libraries(base PUBLIC curl)"
  EXPECT "base \\(src/common/base\\) links curl \\(curl\\), which only src/common/net may use")
run_case(raw_link_flag_of_an_unknown_library STAGE configure
  CMAKE "target_link_libraries(net PUBLIC -lyaml)"
  EXPECT "net \\(src/common/net\\) links yaml, a library the product does not know")
run_case(found_library_file_of_an_unknown_library STAGE configure
  CMAKE "target_link_libraries(app PRIVATE /usr/lib/x86_64-linux-gnu/libyaml.so)"
  EXPECT "app \\(src/boot\\) links yaml, a library the product does not know")
run_case(link_option_naming_a_library STAGE configure
  CMAKE "target_link_options(platform_fd PUBLIC -lcurl)"
  EXPECT "platform_fd \\(platform/fd\\) links curl \\(curl\\), which only src/common/net may use")

# Programs of the product are held to the layers like libraries.
run_case(program_links_a_higher_layer STAGE configure
  FILES "src/common/net/tool.cpp=int main() {}"
  CMAKE "add_executable(net_tool src/common/net/tool.cpp)\ntarget_link_libraries(net_tool PRIVATE app)"
  EXPECT "net_tool \\(src/common/net, layer services\\) links app \\(src/boot, layer app\\)")
run_case(program_links_outside_the_product STAGE configure
  FILES "tools/fake/fake.cpp=#include <cstdio>" "src/boot/main.cpp=int main() {}"
  CMAKE "add_library(fake STATIC tools/fake/fake.cpp)\nadd_executable(installer src/boot/main.cpp)\ntarget_link_libraries(installer PRIVATE app fake)"
  EXPECT "installer \\(src/boot, layer app\\) links fake \\(tools/fake, outside the product\\)")
run_case(program_in_a_lower_folder_not_placed STAGE configure
  FILES "src/main.cpp=int main() {}"
  CMAKE "add_executable(installer src/main.cpp)\ntarget_link_libraries(installer PRIVATE app)"
  EXPECT "installer \\(src, layer config\\) links app \\(src/boot, layer app\\)")

# Cycles: between targets (links) and between folders (includes).
run_case(targets_link_each_other STAGE configure
  FILES "src/common/cache/cache.cpp=#include <cstdio>"
  CMAKE "add_library(cache STATIC src/common/cache/cache.cpp)\ntarget_link_libraries(cache PUBLIC net)\ntarget_link_libraries(net PUBLIC cache)"
  EXPECT "these link each other round in a cycle: (net cache|cache net)")
run_case(folders_include_each_other STAGE build TARGET pn_layering_includes
  FILES "src/common/net/wire/wire.h=#include \"src/common/net/client.h\""
        "src/common/net/wire/wire.cpp=#include \"src/common/net/wire/wire.h\""
        "src/common/net/framing.h=#include \"src/common/net/wire/wire.h\""
        "src/common/net/framing.cpp=#include \"src/common/net/framing.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/wire/wire.cpp src/common/net/framing.cpp)"
  EXPECT "folders include each other round a cycle: src/common/net src/common/net/wire")
run_case(include_reaching_up_past_the_links STAGE build TARGET pn_layering_includes
  FILES "src/common/base/up.cpp=#include \"src/boot/app.h\""
  CMAKE "target_sources(base PRIVATE src/common/base/up.cpp)\nset_target_properties(base PROPERTIES PN_MAY_INCLUDE src/boot)"
  EXPECT "src/common/base/up.cpp: includes \"src/boot/app.h\" from src/boot \\(layer app\\), above its own layer \\(base\\)")

# The include roots: a target of the product sees only its own headers and those of what it
# links, so an include the check would refuse does not even compile; the tests see the tree.
run_case(clean_tree_compiles STAGE none TARGET all)
run_case(include_root_fences_the_compiler STAGE build TARGET net
  FILES "src/common/net/reach_up.cpp=#include \"src/boot/app.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/reach_up.cpp)"
  EXPECT "src/boot/app.h: No such file or directory")
run_case(include_root_of_a_folder_with_sub_folders STAGE build TARGET base
  FILES "src/common/base/reach_down.cpp=#include \"src/common/base/hash/hash.h\""
  CMAKE "target_sources(base PRIVATE src/common/base/reach_down.cpp)"
  EXPECT "src/common/base/hash/hash.h: No such file or directory")

# How rules report (cmake/Rules.cmake): a fault recorded in a helper of a rule counts with nothing
# handed back; a rule that hands faults back in its caller's scope, or a fault recorded outside a
# rule, fails loudly.
function(rule_case name)
  _wanted("${name}" take)
  if(NOT take)
    return()
  endif()
  cmake_parse_arguments(A "" "BODY;EXPECT" "" ${ARGN})
  set(script "${WORK_DIR}/${name}.cmake")
  file(WRITE "${script}" "cmake_minimum_required(VERSION 3.25)\ninclude(${PN_ROOT}/cmake/Rules.cmake)\n"
       "function(_helper)\n  _pn_fault(\"found in a helper\")\nendfunction()\n"
       "function(_rule_by_helper)\n  _helper()\nendfunction()\n"
       "function(_rule_handing_back)\n  set(faults \"handed back\" PARENT_SCOPE)\nendfunction()\n"
       "${A_BODY}\n_pn_faults(faults)\nmessage(\"faults: \${faults}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${script}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT "${out}${err}" MATCHES "${A_EXPECT}")
    set(failures "${failures}${name}: output does not match '${A_EXPECT}'\n--- output ---\n${out}${err}\n" PARENT_SCOPE)
  else()
    message(STATUS "${name}: ok")
    file(REMOVE "${script}")
  endif()
endfunction()
rule_case(fault_recorded_in_a_helper_of_a_rule BODY "_pn_run_rule(_rule_by_helper)" EXPECT "faults: found in a helper")
rule_case(rule_handing_faults_back BODY "_pn_run_rule(_rule_handing_back)"
  EXPECT "rule _rule_handing_back set faults in its caller's scope")
rule_case(fault_recorded_outside_a_rule BODY "_helper()" EXPECT "a fault recorded outside a rule")

# The layer table the README shows: written from the links; the README script tells a stale
# table and writes the build's.
function(layer_table_case)
  _wanted(layer_table take)
  if(NOT take)
    return()
  endif()
  set(dir "${WORK_DIR}/layer_table")
  write_tree("${dir}" "target_link_libraries(app PUBLIC base platform_fd)")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${dir}/src" -B "${dir}/build" -G "${GENERATOR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(fault "")
  if(NOT rc EQUAL 0)
    set(fault "configure failed: ${out}${err}")
  else()
    file(READ "${dir}/build/layer_table.txt" table)
    set(expected
"app         app (src/boot): net base, platform fd
services    net (src/common/net): base
base        base (src/common/base): platform fd
            base_hash (src/common/base/hash)
platform    platform_fd (platform/fd)
")
    if(NOT table STREQUAL expected)
      set(fault "the table is\n${table}\nnot\n${expected}")
    endif()
  endif()
  set(readme "${dir}/src/README.md")
  set(script "${PN_ROOT}/cmake/readme_layer_table.cmake")
  set(args -DREADME=${readme} -DTABLE=${dir}/build/layer_table.txt -P ${script})
  if(NOT fault)
    file(WRITE "${readme}" "# Fixture\n\n<!-- layer table: begin -->\n```\napp         app (src/boot): net\n```\n<!-- layer table: end -->\n\nMore.\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -DMODE=check ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "does[ \t\n]+not[ \t\n]+match")
      set(fault "a stale table passed the check: ${out}${err}")
    endif()
  endif()
  if(NOT fault)
    execute_process(COMMAND ${CMAKE_COMMAND} -DMODE=write ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    execute_process(COMMAND ${CMAKE_COMMAND} -DMODE=check ${args} RESULT_VARIABLE rc2 OUTPUT_VARIABLE out2 ERROR_VARIABLE err2)
    file(READ "${readme}" written)
    if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
      set(fault "write then check failed: ${out}${err}${out2}${err2}")
    elseif(NOT written STREQUAL "# Fixture\n\n<!-- layer table: begin -->\n```\n${table}```\n<!-- layer table: end -->\n\nMore.\n")
      set(fault "the README reads\n${written}")
    endif()
  endif()
  if(fault)
    set(failures "${failures}layer_table: ${fault}\n" PARENT_SCOPE)
  else()
    message(STATUS "layer_table: ok")
    file(REMOVE_RECURSE "${dir}")
  endif()
endfunction()
layer_table_case()

if(failures)
  message(FATAL_ERROR "layering check cases failed:\n${failures}")
endif()
