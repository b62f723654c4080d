# How the rules of the layering check report, when configuring (cmake/Layering.cmake) and when
# building (cmake/check_layering.cmake). A rule is a function run by _pn_run_rule; it records
# each fault with _pn_fault where it finds it, also inside a helper it calls, into one record kept
# for the whole run (a global property). A rule hands nothing back to its caller, so none can
# lose its faults by forgetting to. Each of these fails the run loudly: a rule that makes a new
# variable in its caller's scope (faults handed back that way would be lost), a fault
# recorded outside a running rule, a rule that is not defined.
include_guard(GLOBAL)

# _pn_fault(TEXT): records a fault of the rule that runs.
function(_pn_fault text)
  get_property(rule GLOBAL PROPERTY PN_RULE_RUNNING)
  if(NOT rule)
    message(FATAL_ERROR "a fault recorded outside a rule (run each rule with _pn_run_rule): ${text}")
  endif()
  get_property(known GLOBAL PROPERTY PN_FAULTS)
  if(NOT text IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY PN_FAULTS "${text}")
  endif()
endfunction()

# _pn_run_rule(RULE ARGS...): runs the function RULE with ARGS.
function(_pn_run_rule rule)
  if(NOT COMMAND "${rule}")
    message(FATAL_ERROR "no rule ${rule} to run")
  endif()
  get_property(outer GLOBAL PROPERTY PN_RULE_RUNNING)
  set_property(GLOBAL PROPERTY PN_RULE_RUNNING "${rule}")
  set(before "")
  set(after "")
  get_cmake_property(before VARIABLES)
  cmake_language(CALL "${rule}" ${ARGN})
  get_cmake_property(after VARIABLES)
  set_property(GLOBAL PROPERTY PN_RULE_RUNNING "${outer}")
  if(NOT after STREQUAL before)
    list(REMOVE_ITEM after ${before})
    message(FATAL_ERROR "rule ${rule} set ${after} in its caller's scope: a rule hands nothing back, it "
                        "records each fault with _pn_fault (cmake/Rules.cmake)")
  endif()
endfunction()

# _pn_faults(OUT): the faults recorded so far.
function(_pn_faults out)
  get_property(faults GLOBAL PROPERTY PN_FAULTS)
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()
