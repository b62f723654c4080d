# cmake -DPN_ROOT=<tree> -DWORK_DIR=<dir> -DGENERATOR=<generator> [-DSHARD=i -DSHARDS=n] -P layering_test.cmake
#
# Runs the layering check on a small tree made afresh for each case: a platform library, base
# and a sub-library of it, a service (the owner of curl), an app library and a test program
# that may use anything. Each case adds files and CMake lines to the clean tree and says where
# the check must stop (configure, build or nowhere) and what it must say. Last, the layer table
# of the clean tree and the README script that compares it.
cmake_minimum_required(VERSION 3.25)
foreach(v PN_ROOT WORK_DIR GENERATOR)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()

# The clean tree: path=content pairs ('|' stands for a line break).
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

# Writes the clean tree into DIR/src, with FILES ("path=line|line") on top and EXTRA_CMAKE added
# to its CMakeLists.txt.
function(write_tree dir extra_cmake)
  file(REMOVE_RECURSE "${dir}")
  foreach(entry IN LISTS clean_files ARGN)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} path)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 content)
    string(REPLACE "|" "\n" content "${content}")
    file(WRITE "${dir}/src/${path}" "${content}\n")
  endforeach()
  string(REPLACE "\${PN_ROOT}" "${PN_ROOT}" head "${clean_cmake}")
  file(WRITE "${dir}/src/CMakeLists.txt" "${head}${extra_cmake}\npn_layering_check()\n")
endfunction()

# Runs one case. STAGE: where it must fail (configure or build), or "none". EXPECT: a regular
# expression the output must match. FILES: extra path=content pairs. CMAKE: extra lines.
# TARGET: what the build step builds (default: the check alone, pn_layering_check).
# EDIT: after a first build that must pass, a path=content pair appended to a file before the
# second build.
set(failures "")
# SHARD/SHARDS: run only every SHARDS-th case from the SHARD-th (so ctest runs them side by side).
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

function(run_case name)
  _take_case(take)
  set(case_index ${case_index} PARENT_SCOPE)
  if(NOT take)
    return()
  endif()
  cmake_parse_arguments(A "" "STAGE;EXPECT;CMAKE;EDIT;TARGET" "FILES" ${ARGN})
  if(NOT A_TARGET)
    set(A_TARGET pn_layering_check)
  endif()
  set(dir "${WORK_DIR}/${name}")
  write_tree("${dir}" "${A_CMAKE}" ${A_FILES})

  execute_process(COMMAND ${CMAKE_COMMAND} -S "${dir}/src" -B "${dir}/build" -G "${GENERATOR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(stage configure)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${dir}/build" --target ${A_TARGET}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(stage build)
    if(rc EQUAL 0 AND A_EDIT)
      # A later edit: the file's time must differ from the check's stamp.
      execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1)
      string(FIND "${A_EDIT}" "=" eq)
      string(SUBSTRING "${A_EDIT}" 0 ${eq} path)
      math(EXPR from "${eq} + 1")
      string(SUBSTRING "${A_EDIT}" ${from} -1 content)
      file(APPEND "${dir}/src/${path}" "${content}\n")
      execute_process(COMMAND ${CMAKE_COMMAND} --build "${dir}/build" --target pn_layering_check
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    endif()
  endif()
  set(output "${out}${err}")
  if(rc EQUAL 0)
    set(stage none)
  endif()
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

run_case(clean STAGE none)
run_case(os_header_above_platform STAGE build
  FILES "src/common/net/socket_use.cpp=#include <sys/socket.h>"
  CMAKE "target_sources(net PRIVATE src/common/net/socket_use.cpp)"
  EXPECT "src/common/net/socket_use.cpp: includes the OS header <sys/socket.h> \\(net\\)")
run_case(os_header_in_a_header_of_the_folder STAGE build
  FILES "src/common/base/fd_peek.h=#include <fcntl.h>"
  EXPECT "src/common/base/fd_peek.h: includes the OS header <fcntl.h> \\(base\\)")
run_case(include_of_a_target_not_linked STAGE build
  FILES "src/common/net/reach_up.cpp=#include \"src/boot/app.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/reach_up.cpp)"
  EXPECT "src/common/net/reach_up.cpp: includes \"src/boot/app.h\", but net does not link the target of src/boot")
run_case(include_through_a_dependency_of_a_dependency STAGE build
  FILES "src/boot/direct_fd.cpp=#include \"platform/fd/fd.h\""
  CMAKE "target_sources(app PRIVATE src/boot/direct_fd.cpp)"
  EXPECT "src/boot/direct_fd.cpp: includes \"platform/fd/fd.h\", but app does not link the target of platform/fd")
run_case(sub_folder_is_a_target_of_its_own STAGE build
  FILES "src/common/net/hash_use.cpp=#include \"src/common/base/hash/hash.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/hash_use.cpp)"
  EXPECT "hash_use.cpp: includes \"src/common/base/hash/hash.h\", but net does not link the target of src/common/base/hash")
run_case(folder_named_as_may_include STAGE none
  FILES "src/common/net/hash_use.cpp=#include \"src/common/base/hash/hash.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/hash_use.cpp)\nset_target_properties(net PROPERTIES PN_MAY_INCLUDE src/common/base/hash)")
run_case(edit_after_a_clean_build STAGE build
  EDIT "src/common/base/util.cpp=#include \"src/boot/app.h\""
  EXPECT "src/common/base/util.cpp: includes \"src/boot/app.h\", but base does not link the target of src/boot")
run_case(link_to_a_higher_layer STAGE configure
  CMAKE "target_link_libraries(base PUBLIC net)"
  EXPECT "base \\(src/common/base, layer base\\) links net \\(src/common/net, layer services\\)")
run_case(link_to_a_library_outside_the_product STAGE configure
  FILES "tools/fake/fake.cpp=#include <cstdio>"
  CMAKE "add_library(fake STATIC tools/fake/fake.cpp)\ntarget_link_libraries(net PUBLIC fake)"
  EXPECT "net \\(src/common/net, layer services\\) links fake \\(tools/fake, outside the product\\)")
run_case(detached_thread_in_the_product STAGE build
  FILES "src/common/net/spawn.cpp=#include <thread>|void Spawn() { std::thread([] {}).detach() }"
  CMAKE "target_sources(net PRIVATE src/common/net/spawn.cpp)"
  EXPECT "src/common/net/spawn.cpp: starts a thread nobody owns \\(detach\\(\\) or std::async\\) in net")
run_case(async_in_a_header_of_the_product STAGE build
  FILES "src/common/base/later.h=#include <future>|inline auto Later() { return std::async ([] {}) }"
  EXPECT "src/common/base/later.h: starts a thread nobody owns")
run_case(detach_through_a_pointer STAGE build
  FILES "src/boot/spawn.cpp=void Spawn(T* t) { t->detach() }"
  CMAKE "target_sources(app PRIVATE src/boot/spawn.cpp)"
  EXPECT "src/boot/spawn.cpp: starts a thread nobody owns")
run_case(thread_words_in_comments_and_outside_the_product STAGE none
  FILES "src/common/base/note.h=// never detach() a thread, never std::async(...)|int detached_count = 0 // not std::async( either"
        "tests/net/spawn_test.cpp=void Spawn() { std::thread([] {}).detach() }|auto f = std::async([] {})"
  CMAKE "target_sources(net_test PRIVATE tests/net/spawn_test.cpp)")
run_case(file_stream_header_above_platform STAGE build
  FILES "src/common/net/settings_file.cpp=#include <fstream>"
  CMAKE "target_sources(net PRIVATE src/common/net/settings_file.cpp)"
  EXPECT "src/common/net/settings_file.cpp: includes <fstream> \\(net\\): above platform/, files go through platform/files")
run_case(std_filesystem_through_a_namespace_alias STAGE build
  FILES "src/boot/walk.cpp=namespace fs = std::filesystem|void Walk() { fs::remove_all(\"x\") }"
  CMAKE "target_sources(app PRIVATE src/boot/walk.cpp)"
  EXPECT "src/boot/walk.cpp: uses std::filesystem \\(app\\)")
run_case(regex_in_a_header_of_the_product STAGE build
  FILES "src/common/base/match.h=bool M(const char* s) { return std::regex_match(s, std::regex(\"a\")) }"
  EXPECT "src/common/base/match.h: uses std::regex \\(base\\)")
run_case(file_stream_type_without_its_include STAGE build
  FILES "src/common/base/out.h=inline void Out() { std::ofstream(\"x\") << 1 }"
  EXPECT "src/common/base/out.h: uses std::ofstream \\(base\\)")
run_case(machine_fact_path_above_platform STAGE build
  FILES "src/common/base/mem.cpp=auto m = ReadFile(\"/proc/meminfo\")|auto b = ReadLine(\"/sys/class/dmi/id/board_name\")"
  CMAKE "target_sources(base PRIVATE src/common/base/mem.cpp)"
  EXPECT "src/common/base/mem.cpp: reads /proc/ \\(base\\): above platform/, machine facts go through platform/facts.*src/common/base/mem.cpp: reads /sys/ \\(base\\)")
run_case(machine_fact_paths_below_the_product_and_in_comments STAGE none
  FILES "platform/fd/mem_posix.cpp=auto m = ReadFile(\"/proc/meminfo\")"
        "src/common/net/mem_note.h=// the counters come from \"/proc/meminfo\", read by platform/facts"
  CMAKE "target_sources(platform_fd PRIVATE platform/fd/mem_posix.cpp)")
run_case(files_below_and_outside_the_product_and_comments STAGE none
  FILES "platform/fd/walk_posix.cpp=#include <filesystem>|#include <fstream>|namespace fs = std::filesystem"
        "tests/net/files_test.cpp=#include <regex>|#include <fstream>|std::ifstream in(\"x\")"
        "src/common/net/note.h=// never std::filesystem nor <fstream> here: platform/files"
  CMAKE "target_sources(platform_fd PRIVATE platform/fd/walk_posix.cpp)\ntarget_sources(net_test PRIVATE tests/net/files_test.cpp)")
run_case(listed_exception STAGE none
  CMAKE "target_link_libraries(base PUBLIC net)\nset(PN_LAYERING_EXCEPTIONS base->net)")

# The gaps the check closes: relative and angle-bracket paths into the tree.
run_case(relative_include STAGE build
  FILES "src/common/net/reach.cpp=#include \"../base/util.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/reach.cpp)"
  EXPECT "src/common/net/reach.cpp: includes \"../base/util.h\" by a relative path")
run_case(include_relative_to_the_folder STAGE build
  FILES "src/common/base/hash_use.cpp=#include \"hash/hash.h\""
  CMAKE "target_sources(base PRIVATE src/common/base/hash_use.cpp)"
  EXPECT "src/common/base/hash_use.cpp: includes \"hash/hash.h\" by a path relative to its folder")
run_case(relative_include_in_a_test STAGE build
  FILES "tests/net/helper.h=#include \"../../src/boot/app.h\""
  EXPECT "tests/net/helper.h: includes \"../../src/boot/app.h\" by a relative path")
run_case(angle_brackets_into_the_tree STAGE build
  FILES "src/boot/angle.cpp=#include <src/common/net/client.h>"
  CMAKE "target_sources(app PRIVATE src/boot/angle.cpp)"
  EXPECT "src/boot/angle.cpp: includes <src/common/net/client.h> in angle brackets")
run_case(angle_brackets_past_the_links STAGE build
  FILES "src/common/base/angle.h=#include <src/boot/app.h>"
  EXPECT "src/common/base/angle.h: includes <src/boot/app.h> in angle brackets")

# Libraries from outside the tree: their headers and links belong to the folders that own them.
run_case(outside_header_in_a_folder_that_does_not_own_it STAGE build
  FILES "src/boot/fetch.cpp=#include <curl/curl.h>"
  CMAKE "target_sources(app PRIVATE src/boot/fetch.cpp)"
  EXPECT "src/boot/fetch.cpp: includes <curl/curl.h> of curl, which only src/common/net may use")
run_case(header_of_an_unknown_library STAGE build
  FILES "src/common/base/json.h=#include <yaml-cpp/yaml.h>"
  EXPECT "src/common/base/json.h: includes <yaml-cpp/yaml.h>, a header of no library the product knows")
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
run_case(program_placed_above_its_folder STAGE none
  FILES "src/main.cpp=#include \"src/boot/app.h\"|int main() {}"
  CMAKE "add_executable(installer src/main.cpp)\ntarget_link_libraries(installer PRIVATE app)\nset(PN_PROGRAM_LAYERS installer=app)")
run_case(program_in_a_lower_folder_not_placed STAGE configure
  FILES "src/main.cpp=int main() {}"
  CMAKE "add_executable(installer src/main.cpp)\ntarget_link_libraries(installer PRIVATE app)"
  EXPECT "installer \\(src, layer config\\) links app \\(src/boot, layer app\\)")

# Cycles: between targets (links) and between folders (includes).
run_case(targets_link_each_other STAGE configure
  FILES "src/common/cache/cache.cpp=#include <cstdio>"
  CMAKE "add_library(cache STATIC src/common/cache/cache.cpp)\ntarget_link_libraries(cache PUBLIC net)\ntarget_link_libraries(net PUBLIC cache)"
  EXPECT "these link each other round in a cycle: (net cache|cache net)")
run_case(folders_include_each_other STAGE build
  FILES "src/common/net/wire/wire.h=#include \"src/common/net/client.h\""
        "src/common/net/wire/wire.cpp=#include \"src/common/net/wire/wire.h\""
        "src/common/net/framing.h=#include \"src/common/net/wire/wire.h\""
  CMAKE "target_sources(net PRIVATE src/common/net/wire/wire.cpp)"
  EXPECT "folders include each other round a cycle: src/common/net src/common/net/wire")
run_case(include_reaching_up_past_the_links STAGE build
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

# The layer table the README shows: written from the links; the README script tells a stale
# table and writes the build's.
function(layer_table_case)
  _take_case(take)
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
