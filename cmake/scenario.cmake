# The programs of the staged cases (scripts/scenario.sh), declared once: the
# builds below, the table bin/scenario_builds that tells the command which
# programs to run for a level (written here, installed beside the programs),
# the programs the package installs, and the list of cases of brel-scenario(1)
# read from scripts/scenario_cases.txt. Included from the top CMakeLists.txt
# before cmake/install.cmake.
#
# Every build waits 400 ms instead of 5 s, so that a case takes a few seconds,
# and has no random loss: each case's link script sets it. From level 4 the
# server is a build of its own whose SYN-ACK resender waits 700 ms: with the
# client's period it would resend at the very moment the client answers, and
# a case would not give the same exchange every run.
set(brel_scenario_wait_ms 400)
set(brel_scenario_resend_ms 700)
# One row a build: NAME LEVEL WINDOW SEQ_SPACE (levels 5 and 6; 0: all 2^32
# numbers). scenario_v6_seq6 counts modulo 6, less than twice its window: a
# stale copy is taken for a new message at level 6.
set(brel_scenario_builds
  "scenario_v1 1 - -"
  "scenario_v2 2 - -"
  "scenario_v3 3 - -"
  "scenario_v4 4 - -"
  "scenario_v5_w2 5 2 0"
  "scenario_v5 5 4 0"
  "scenario_v5_w8 5 8 0"
  "scenario_v6_w2 6 2 0"
  "scenario_v6 6 4 0"
  "scenario_v6_w8 6 8 0"
  "scenario_v6_seq6 6 4 6")

# The cases as brel-scenario(1) lists them (@brel_scenario_case_list@): each
# name in bold, its level and what it stages. The file is read whole, its
# semicolons kept apart from CMake's list separator.
set(brel_scenario_cases_file ${PROJECT_SOURCE_DIR}/scripts/scenario_cases.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${brel_scenario_cases_file})
file(READ ${brel_scenario_cases_file} text)
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "\n" ";" text "${text}")
set(brel_scenario_case_names)
set(brel_scenario_needed)  # LEVEL WINDOW SEQ_SPACE of each case
set(brel_scenario_case_list)
set(name)
macro(brel_scenario_flush)
  if(name)
    string(REPLACE "{wait}" "${brel_scenario_wait_ms}" what "${what}")
    string(REPLACE "\\" "\\e" what "${what}")
    string(REPLACE "-" "\\-" what "${what}")
    string(REPLACE "-" "\\-" troff_name "${name}")
    if(NOT what MATCHES "[Ll]evel [0-9]")
      set(what "(level ${level}) ${what}")
    endif()
    string(APPEND brel_scenario_case_list ".TP\n.B ${troff_name}\n${what}\n")
    list(APPEND brel_scenario_case_names ${name})
    if(level GREATER_EQUAL 5)
      list(APPEND brel_scenario_needed "${level} ${window} ${space}")
    else()
      list(APPEND brel_scenario_needed "${level} - -")
    endif()
  endif()
  set(name)
  set(level 2)
  set(window 4)
  set(space 0)
  set(what)
endmacro()
brel_scenario_flush()
foreach(line IN LISTS text)
  string(REPLACE "<semicolon>" ";" line "${line}")
  if(line MATCHES "^case: (.*)$")
    set(next ${CMAKE_MATCH_1})
    brel_scenario_flush()
    set(name ${next})
  elseif(line MATCHES "^level: (.*)$")
    set(level ${CMAKE_MATCH_1})
  elseif(line MATCHES "^window: (.*)$")
    set(window ${CMAKE_MATCH_1})
  elseif(line MATCHES "^seq space: (.*)$")
    set(space ${CMAKE_MATCH_1})
  elseif(line MATCHES "^what: (.*)$")
    set(what "${CMAKE_MATCH_1}")
  endif()
endforeach()
brel_scenario_flush()
string(REGEX REPLACE "\n$" "" brel_scenario_case_list "${brel_scenario_case_list}")

set(brel_scenario_table "# LEVEL WINDOW SEQ_SPACE WAIT_MS CLIENT SERVER (written by CMake)\n")
set(brel_scenario_installed)  # DIR/PROGRAM, as under bin/
foreach(row IN LISTS brel_scenario_builds)
  separate_arguments(row)
  list(GET row 0 name)
  list(GET row 1 level)
  list(GET row 2 window)
  list(GET row 3 space)
  # A sanitizer tree builds only what the named cases, and so its tests,
  # run.
  if(BREL_SANITIZE AND NOT "${level} ${window} ${space}" IN_LIST brel_scenario_needed)
    continue()
  endif()
  set(values VERSION ${level} DEBUG 1 LOSS_RATE 0 TIME_UNIT ms)
  if(level GREATER_EQUAL 5)
    list(APPEND values WINDOW ${window})
    if(NOT space STREQUAL "0")
      list(APPEND values SEQ_SPACE ${space})
    else()
      set(space 4294967296)
    endif()
  endif()
  brel_add_configuration(_${name} PROGRAMS ${values}
    TIMEOUT ${brel_scenario_wait_ms})
  set(server_dir ${name})
  if(level GREATER_EQUAL 4)
    set(server_dir ${name}_server)
    brel_add_configuration(_${server_dir} PROGRAMS ${values}
      TIMEOUT ${brel_scenario_resend_ms})
  endif()
  string(APPEND brel_scenario_table
    "${level} ${window} ${space} ${brel_scenario_wait_ms} ${name}/client ${server_dir}/server\n")
  list(APPEND brel_scenario_installed ${name}/client ${server_dir}/server)
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/bin/scenario_builds "${brel_scenario_table}")
