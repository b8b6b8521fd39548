# The programs of the staged cases (scripts/scenario.sh): the table
# bin/scenario_builds that tells the command which programs to run for a
# level (written here, installed beside the programs), the programs the
# package installs, and the list of cases of brel-scenario(1) read from
# scripts/scenario_cases.txt. The builds themselves are the scenario_* rows
# of cmake/configurations.cmake, read here; from level 4 a row's server is
# the row NAME_server. Included from the top CMakeLists.txt after
# cmake/configurations.cmake, before its rows are built (a sanitizer tree
# skips the rows no named case runs) and before cmake/install.cmake.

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
foreach(row IN LISTS brel_configurations)
  separate_arguments(row UNIX_COMMAND "${row}")
  list(GET row 0 name)
  if(NOT name MATCHES "^scenario_" OR name MATCHES "_server$")
    continue()
  endif()
  list(GET row 3 level)
  list(GET row 5 wait)
  list(GET row 8 window)
  list(GET row 9 space)
  set(server_dir ${name})
  if(level GREATER_EQUAL 4)
    set(server_dir ${name}_server)
  endif()
  # A sanitizer tree builds only what the named cases, and so its tests,
  # run (a case's sequence space 0 is all 2^32 numbers).
  set(needed "${level} ${window} ${space}")
  if(level GREATER_EQUAL 5 AND space STREQUAL "-")
    set(needed "${level} ${window} 0")
    set(space 4294967296)
  endif()
  if(BREL_SANITIZE AND NOT needed IN_LIST brel_scenario_needed)
    list(APPEND brel_configurations_skipped ${name} ${server_dir})
    continue()
  endif()
  string(APPEND brel_scenario_table
    "${level} ${window} ${space} ${wait} ${name}/client ${server_dir}/server\n")
  list(APPEND brel_scenario_installed ${name}/client ${server_dir}/server)
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/bin/scenario_builds "${brel_scenario_table}")
