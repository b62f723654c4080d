# cmake -DMODE=check|write -DREADME=<README.md> -DTABLE=<build>/layer_table.txt -P readme_layer_table.cmake
#
# The README's layer table is the block between the lines `<!-- layer table: begin -->` and
# `<!-- layer table: end -->`, a fenced block holding what the build wrote to layer_table.txt.
# check: fails, showing both, when they differ; write: puts the build's table in the README.
cmake_minimum_required(VERSION 3.25)
foreach(v MODE README TABLE)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()

set(begin_mark "<!-- layer table: begin -->\n")
set(end_mark "<!-- layer table: end -->\n")
file(READ "${README}" readme)
file(READ "${TABLE}" table)
string(FIND "${readme}" "${begin_mark}" begin)
string(FIND "${readme}" "${end_mark}" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${README} has no layer table between '${begin_mark}' and '${end_mark}'")
endif()
string(LENGTH "${begin_mark}" mark_len)
math(EXPR from "${begin} + ${mark_len}")
math(EXPR len "${end} - ${from}")
string(SUBSTRING "${readme}" ${from} ${len} current)
set(wanted "```\n${table}```\n")

if(MODE STREQUAL "check")
  if(NOT current STREQUAL wanted)
    message(NOTICE "--- the README's layer table ---\n${current}--- the build's (${TABLE}) ---\n${wanted}")
    message(FATAL_ERROR "The layer table of ${README} does not match the build's links: "
                        "`cmake --build <build> --target readme_layer_table` writes the build's table into it.")
  endif()
elseif(MODE STREQUAL "write")
  string(SUBSTRING "${readme}" 0 ${from} head)
  string(SUBSTRING "${readme}" ${end} -1 tail)
  if(NOT current STREQUAL wanted)
    file(WRITE "${README}" "${head}${wanted}${tail}")
  endif()
else()
  message(FATAL_ERROR "MODE must be check or write")
endif()
