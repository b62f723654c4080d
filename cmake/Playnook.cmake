# Shared build helpers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# pn_library(NAME [SOURCES ...] [DEPS ...] [PKG ...] [INCLUDES folder ...])
#   A static library of one folder. Its include root is its own (cmake/Layering.cmake gives it
#   one): its files include from its own folder and the folders of its DEPS (checked there too);
#   INCLUDES names further folders whose headers it uses without linking their target (the
#   interface of a library it loads at run time).
function(pn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PKG;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PN_MAY_INCLUDE "${A_INCLUDES}")
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  foreach(p IN LISTS A_PKG)
    pn_pkg(${p})
    target_link_libraries(${name} PUBLIC PkgConfig::${p})
  endforeach()
endfunction()

# pn_pkg(MODULE): imported target PkgConfig::MODULE for a pkg-config module.
function(pn_pkg module)
  if(NOT TARGET PkgConfig::${module})
    pkg_check_modules(${module} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  endif()
endfunction()

# pn_pkg_headers(TARGET module...): the modules' headers and compile flags for TARGET, never their
# libraries: for a library that TARGET loads at run time (platform/dynlib) instead of linking it.
function(pn_pkg_headers target)
  foreach(module IN LISTS ARGN)
    pn_pkg(${module})
    target_include_directories(${target} SYSTEM PUBLIC $<TARGET_PROPERTY:PkgConfig::${module},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${target} PUBLIC $<TARGET_PROPERTY:PkgConfig::${module},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
endfunction()

# pn_test(NAME LABEL label SOURCES ... [DEPS ...] [TIMEOUT s] [OWN_MAIN])
#   A GoogleTest binary; every test in it carries the area label. TIMEOUT (300 s unless given):
#   ctest's limit of each test in a plain build, PN_TEST_SLOWDOWN times that in a sanitizer build.
#   OWN_MAIN: the sources define main() (e.g. to act as a child process when re-executed).
function(pn_test name)
  # RACE: gtest filters of the tests that race threads; their label is "<LABEL>-race", which
  # `ctest -L <LABEL>` and `ctest -L race` both select (one label: discovered tests take no list).
  cmake_parse_arguments(A "OWN_MAIN" "LABEL;TIMEOUT" "SOURCES;DEPS;RACE" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "pn_test(${name}) needs a LABEL")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${PN_TEST_SLOWDOWN}")
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} test_support GTest::gtest GTest::gmock Threads::Threads)
  if(NOT A_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # Sanitizer builds read their suppressions (tests/sanitizers) from the environment; child
  # processes the tests start inherit it. The same environment goes to ctest (the tests'
  # ENVIRONMENT) and, one VAR=value a line, to <binary>.environment beside the binary, which the
  # `run` script's shuffled step sets before it starts the binary whole.
  set(_vars "")
  if(PN_SANITIZE STREQUAL "address")
    list(APPEND _vars "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0")
  elseif(PN_SANITIZE STREQUAL "thread")
    list(APPEND _vars "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/tsan.supp:second_deadlock_stack=1")
  endif()
  set(_env "")
  set(_env_lines "")
  if(_vars)
    set(_env ENVIRONMENT "${_vars}")
    list(JOIN _vars "\n" _env_lines)
    string(APPEND _env_lines "\n")
  endif()
  file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}.environment" CONTENT "${_env_lines}" @ONLY)
  if(A_RACE)
    list(JOIN A_RACE ":" _race)
    gtest_discover_tests(${name} TEST_FILTER "${_race}"
      PROPERTIES LABELS "${A_LABEL}-race" TIMEOUT ${A_TIMEOUT} ${_env}
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name} TEST_FILTER "-${_race}"
      PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${_env}
      DISCOVERY_TIMEOUT 60)
    add_dependencies(race_tests ${name})
  else()
    gtest_discover_tests(${name}
      PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${_env}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# pn_embed_resources(TARGET RESOURCES "TYPE|ID|path" ...)
#   Compiles files into TARGET (an executable, so the registrations are kept)
#   behind platform::resources::FindResource(type, id). Files are pulled in with .incbin.
function(pn_embed_resources target)
  cmake_parse_arguments(A "" "" "RESOURCES" ${ARGN})
  set(asm "")
  set(decl "")
  set(reg "")
  set(deps "")
  set(i 0)
  foreach(entry IN LISTS A_RESOURCES)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 rtype)
    list(GET parts 1 rid)
    list(GET parts 2 rpath)
    if(NOT IS_ABSOLUTE "${rpath}")
      set(rpath "${CMAKE_CURRENT_SOURCE_DIR}/${rpath}")
    endif()
    list(APPEND deps "${rpath}")
    set(sym "pn_res_${target}_${i}")
    string(APPEND asm "    .section .rodata.${sym},\"a\"\n    .balign 16\n    .global ${sym}_begin\n${sym}_begin:\n    .incbin \"${rpath}\"\n    .global ${sym}_end\n${sym}_end:\n")
    string(APPEND decl "extern \"C\" const unsigned char ${sym}_begin[];\nextern \"C\" const unsigned char ${sym}_end[];\n")
    string(APPEND reg "  {\"${rtype}\", \"${rid}\", ${sym}_begin, ${sym}_end},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources")
  file(WRITE "${out}.S.in" "${asm}")
  configure_file("${out}.S.in" "${out}.S" COPYONLY)
  file(WRITE "${out}.cpp.in"
"#include \"platform/resources/resources.h\"\n${decl}\nnamespace {\nconst platform::resources::EmbeddedResource kTable[] = {\n${reg}};\nconst platform::resources::ResourceRegistrar kRegistrar(kTable, sizeof(kTable) / sizeof(kTable[0]));\n}  // namespace\n")
  configure_file("${out}.cpp.in" "${out}.cpp" COPYONLY)
  set_source_files_properties("${out}.S" PROPERTIES OBJECT_DEPENDS "${deps}")
  target_sources(${target} PRIVATE "${out}.S" "${out}.cpp")
  target_link_libraries(${target} PRIVATE platform_resources)
endfunction()
