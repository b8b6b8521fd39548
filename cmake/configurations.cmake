# The engine and every configuration of it, declared once. The engine's
# sources are compiled once per tree (the object library brel_engine); a
# configuration adds only src/config.cpp compiled with its values, archived
# with the engine's objects as the library brel<suffix>, and with PROGRAMS
# links the client and the server, themselves compiled once. The shipped
# configuration comes from the cache; every other one is a row of
# brel_configurations below, and the directories that use it name its
# targets. Included from the top CMakeLists.txt, which then reads
# cmake/scenario.cmake (the scenario rows) and builds the rows with
# brel_add_configurations().

# The engine: every source of src/ but the values (src/config.cpp) and the
# programs (src/apps/).
set(brel_engine_sources
  src/api/brel_core.cpp
  src/api/link.cpp
  src/api/link_script.cpp
  src/api/link_control.cpp
  src/api/wire.cpp
  src/api/send_batch.cpp
  src/api/clock.cpp
  src/socket_table.cpp
  src/pdu.cpp
  src/trace_printers.cpp
  src/messages/trace_output.cpp
  src/stop_and_wait.cpp
  src/handshake.cpp
  src/window.cpp
  src/rto.cpp
  src/window_transfer.cpp
  src/brel.cpp
  src/kept.cpp)
list(TRANSFORM brel_engine_sources PREPEND ${PROJECT_SOURCE_DIR}/)

# brel_add_engine(<target>): the engine's objects, compiled once. The fuzz
# tree makes a second one that it instruments (fuzz/CMakeLists.txt).
function(brel_add_engine target)
  add_library(${target} OBJECT ${brel_engine_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC Threads::Threads)
endfunction()
brel_add_engine(brel_engine)

# The two programs, compiled once: the client reads the level it runs at
# from the library it is linked with.
add_library(brel_client_objects OBJECT ${PROJECT_SOURCE_DIR}/src/apps/client.cpp
  ${PROJECT_SOURCE_DIR}/src/apps/line_reader.cpp)
add_library(brel_server_objects OBJECT ${PROJECT_SOURCE_DIR}/src/apps/server.cpp)
foreach(objects brel_client_objects brel_server_objects)
  target_include_directories(${objects} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/src)
endforeach()

# brel_add_configuration(<suffix> VERSION v DEBUG d TIMEOUT t LOSS_RATE l
#                        [TIME_UNIT s|ms] [WINDOW w] [SEQ_SPACE n]
#                        [DELAY_QUEUE q] [RTO_MIN us] [RTO_MAX us]
#                        [GAP_RESEND n] [ENGINE <target>] [PROGRAMS])
# Builds the library brel<suffix> and, with PROGRAMS, the two programs into
# bin<suffix-as-dir>/. The empty suffix is the shipped configuration. The
# values are not checked here: a test may build one a user may not choose
# (the fuzz harness pauses for 0).
function(brel_add_configuration suffix)
  cmake_parse_arguments(C "PROGRAMS"
    "VERSION;DEBUG;TIMEOUT;LOSS_RATE;TIME_UNIT;WINDOW;SEQ_SPACE;DELAY_QUEUE;RTO_MIN;RTO_MAX;GAP_RESEND;ENGINE"
    "" ${ARGN})
  foreach(value DELAY_QUEUE RTO_MIN RTO_MAX GAP_RESEND)
    if(NOT DEFINED C_${value})
      set(C_${value} ${BREL_${value}})
    endif()
  endforeach()
  if(NOT C_WINDOW)
    set(C_WINDOW 8)
  endif()
  if(NOT C_SEQ_SPACE)
    set(C_SEQ_SPACE 4294967296)
  endif()
  if(NOT C_ENGINE)
    set(C_ENGINE brel_engine)
  endif()
  if(C_TIME_UNIT STREQUAL "ms")
    set(unit_us 1000)
  else()
    set(unit_us 1000000)
  endif()
  set(lib brel${suffix})
  add_library(${lib} STATIC ${PROJECT_SOURCE_DIR}/src/config.cpp
    $<TARGET_OBJECTS:${C_ENGINE}>)
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${lib} PRIVATE
    BREL_VERSION=${C_VERSION} BREL_DEBUG=${C_DEBUG}
    BREL_TIMEOUT=${C_TIMEOUT} BREL_LOSS_RATE=${C_LOSS_RATE}
    BREL_SLEEP_UNIT_US=${unit_us}
    BREL_WINDOW=${C_WINDOW} BREL_SEQ_SPACE=${C_SEQ_SPACE}ULL
    BREL_DELAY_QUEUE=${C_DELAY_QUEUE}
    BREL_RTO_MIN=${C_RTO_MIN} BREL_RTO_MAX=${C_RTO_MAX}
    BREL_GAP_RESEND=${C_GAP_RESEND})
  target_link_libraries(${lib} PUBLIC Threads::Threads m)
  if(C_PROGRAMS)
    foreach(program client server)
      set(target ${program}${suffix})
      add_executable(${target} $<TARGET_OBJECTS:brel_${program}_objects>)
      set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
      target_link_libraries(${target} PRIVATE ${lib})
      if(suffix)
        string(REGEX REPLACE "^_" "" dir "${suffix}")
        set_target_properties(${target} PROPERTIES
          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/${dir}
          OUTPUT_NAME ${program})
      endif()
    endforeach()
  endif()
endfunction()

brel_add_configuration("" PROGRAMS
  VERSION ${BREL_VERSION} DEBUG ${BREL_DEBUG}
  TIMEOUT ${BREL_TIMEOUT} LOSS_RATE ${BREL_LOSS_RATE}
  TIME_UNIT ${BREL_TIME_UNIT} WINDOW ${BREL_WINDOW}
  SEQ_SPACE ${BREL_SEQ_SPACE} RTO_MIN ${BREL_RTO_MIN} RTO_MAX ${BREL_RTO_MAX}
  GAP_RESEND ${BREL_GAP_RESEND})

# The staged cases' pauses (cmake/scenario.cmake, scripts/scenario.sh): every
# scenario build waits 400 ms instead of 5 s, so that a case takes a few
# seconds, and has no random loss (each case's link script sets it). From
# level 4 the server is a build of its own, NAME_server, whose SYN-ACK
# resender waits 700 ms: with the client's period it would resend at the
# very moment the client answers, and a case would not give the same
# exchange every run.
set(brel_scenario_wait_ms 400)
set(brel_scenario_resend_ms 700)
set(w ${brel_scenario_wait_ms})
set(r ${brel_scenario_resend_ms})

# One row a configuration besides the shipped one:
#   NAME      the library brel_NAME; with programs, the targets client_NAME
#             and server_NAME, written to bin/NAME/
#   TREE      which trees build it: all; tests (BREL_BUILD_TESTS); plain
#             (the tests of a tree without sanitizers: the chart's and the
#             dissector's, which check tools, not the C++ code); bench
#             (BREL_BUILD_BENCH); fuzz (BREL_FUZZ, on the instrumented
#             engine brel_engine_fuzz)
#   PROGRAMS  yes, or no for the library alone
#   LEVEL DEBUG TIMEOUT LOSS UNIT WINDOW SEQ_SPACE [QUEUE] [NAME=VALUE...]
#             the values; '-' for the default window (8) and sequence space
#             (2^32); QUEUE, the delay queue, is BREL_DELAY_QUEUE where the
#             row has none; NAME=VALUE, any other value of
#             brel_add_configuration (RTO_MIN, RTO_MAX, GAP_RESEND), the
#             cache's where the row has none
set(brel_configurations
  # NAME                   TREE PROGRAMS LEVEL DEBUG TIMEOUT LOSS UNIT WINDOW SEQ_SPACE [QUEUE]
  # The staged cases of scripts/scenario.sh. scenario_v6_seq6 counts modulo
  # 6, less than twice its window: a stale copy is taken for a new message
  # at level 6.
  "scenario_v1              all   yes  1 1 ${w} 0 ms - -"
  "scenario_v2              all   yes  2 1 ${w} 0 ms - -"
  "scenario_v3              all   yes  3 1 ${w} 0 ms - -"
  "scenario_v4              all   yes  4 1 ${w} 0 ms - -"
  "scenario_v4_server       all   yes  4 1 ${r} 0 ms - -"
  "scenario_v5_w2           all   yes  5 1 ${w} 0 ms 2 -"
  "scenario_v5_w2_server    all   yes  5 1 ${r} 0 ms 2 -"
  "scenario_v5              all   yes  5 1 ${w} 0 ms 4 -"
  "scenario_v5_server       all   yes  5 1 ${r} 0 ms 4 -"
  "scenario_v5_w8           all   yes  5 1 ${w} 0 ms 8 -"
  "scenario_v5_w8_server    all   yes  5 1 ${r} 0 ms 8 -"
  "scenario_v6_w2           all   yes  6 1 ${w} 0 ms 2 -"
  "scenario_v6_w2_server    all   yes  6 1 ${r} 0 ms 2 -"
  "scenario_v6              all   yes  6 1 ${w} 0 ms 4 -"
  "scenario_v6_server       all   yes  6 1 ${r} 0 ms 4 -"
  "scenario_v6_w8           all   yes  6 1 ${w} 0 ms 8 -"
  "scenario_v6_w8_server    all   yes  6 1 ${r} 0 ms 8 -"
  "scenario_v6_seq6         all   yes  6 1 ${w} 0 ms 4 6"
  "scenario_v6_seq6_server  all   yes  6 1 ${r} 0 ms 4 6"
  # End-to-end runs of the real programs (tests/end_to_end): a one-second
  # wait instead of five keeps a run of a dozen lines short.
  "e2e_v2_loss20            tests yes  2 1 1 20 s - -"
  "e2e_v4_loss20            tests yes  4 1 1 20 s - -"
  "e2e_v1_loss0             tests yes  1 1 1 0 s - -"
  "e2e_v2_loss50            tests yes  2 1 1 50 s - -"
  # The window levels have no pause before a wait: TIMEOUT is their
  # retransmission time-out in ms, and the ms unit keeps the handshake's
  # pauses as short. _wide: the widest window without loss, for a link
  # that holds every copy longer than the time-out.
  "e2e_v5_loss0             tests yes  5 1 20 0 ms - -"
  "e2e_v5_loss20            tests yes  5 1 20 20 ms - -"
  "e2e_v5_loss50            tests yes  5 1 20 50 ms - -"
  "e2e_v5_wide              tests yes  5 1 20 0 ms 1024 -"
  "e2e_v6_loss0             tests yes  6 1 20 0 ms - -"
  "e2e_v6_loss20            tests yes  6 1 20 20 ms - -"
  "e2e_v6_loss50            tests yes  6 1 20 50 ms - -"
  "e2e_v6_wide              tests yes  6 1 20 0 ms 1024 -"
  # The sequence chart (tests/chart): a trace written at debug 0, which the
  # chart must refuse; the timed chart at a 20 ms time-out.
  "chart_v2_debug0          plain yes  2 0 1 0 s - -"
  "chart_v2_ms20            plain yes  2 1 20 20 ms - -"
  # A delay queue of one datagram: the link loses the copies beyond it, on
  # both sides at level 2 and in the window at level 5. The time-outs (1 s;
  # 400 ms and its pauses in ms at level 5) outlast the script's 50 ms
  # delays.
  "chart_v2_queue1          plain yes  2 1 1 0 s - - 1"
  "chart_v5_queue1          plain yes  5 1 400 0 ms - - 1"
  # Level 6's copy at a gap and its time-out's changes: the highest time-out
  # well above the first (20 ms, which is the shipped highest), so that the
  # first round trip and the doubling each change it, and are traced, however
  # long a loaded machine makes that round trip.
  "chart_v6_gap             plain yes  6 1 20 0 ms - - RTO_MAX=400000"
  # The short soaks (tests/soak): a 1 ms pause keeps the run short; a wait
  # that ends before its acknowledgement only makes a duplicate, which the
  # run must absorb too. At level 6 the window of 8 and a retransmission
  # time-out from 1 ms that doubles at most to 2 ms: at half the
  # datagrams lost each way three round trips in four fail, and a message
  # goes through a row of doublings so often that the default bound
  # (100 ms) would make the run last a minute.
  "soak_v4_loss50           tests yes  4 0 1 50 ms - -"
  "soak_v6_loss50           tests yes  6 0 1 50 ms - - RTO_MAX=2000"
  # The live capture at the handshake level (tests/wireshark).
  "wireshark                plain yes  4 1 1 20 s - -"
  # The engine as the server runs it, with the traces off (bench/).
  "perf                     bench no   2 0 1 0 s - -"
  # The library under the fuzz targets (fuzz/): no loss, so that every
  # datagram the dispatcher sends can be checked; no pause, so that a
  # SYN-ACK resender ends as soon as its socket is established.
  "fuzz                     fuzz  no   2 1 0 0 s - -")
unset(w)
unset(r)

# brel_add_configurations(): builds every row of brel_configurations that
# this tree builds, but those named in brel_configurations_skipped (set by
# cmake/scenario.cmake). Called from the top CMakeLists.txt once both files
# are read.
set(brel_configurations_skipped)
function(brel_add_configurations)
  set(brel_trees all)
  if(BREL_BUILD_TESTS)
    list(APPEND brel_trees tests)
    if(NOT BREL_SANITIZE)
      list(APPEND brel_trees plain)
    endif()
  endif()
  if(BREL_BUILD_BENCH)
    list(APPEND brel_trees bench)
  endif()
  if(BREL_FUZZ)
    list(APPEND brel_trees fuzz)
    brel_add_engine(brel_engine_fuzz)
  endif()
  foreach(row IN LISTS brel_configurations)
    separate_arguments(row UNIX_COMMAND "${row}")
    list(GET row 0 name)
    list(GET row 1 tree)
    if(NOT tree IN_LIST brel_trees OR name IN_LIST brel_configurations_skipped)
      continue()
    endif()
    list(GET row 2 programs)
    list(GET row 3 level)
    list(GET row 4 debug)
    list(GET row 5 wait)
    list(GET row 6 loss)
    list(GET row 7 unit)
    list(GET row 8 window)
    list(GET row 9 space)
    list(LENGTH row columns)
    set(args VERSION ${level} DEBUG ${debug} TIMEOUT ${wait} LOSS_RATE ${loss}
      TIME_UNIT ${unit})
    if(NOT window STREQUAL "-")
      list(APPEND args WINDOW ${window})
    endif()
    if(NOT space STREQUAL "-")
      list(APPEND args SEQ_SPACE ${space})
    endif()
    # After the tenth column: the delay queue, then any NAME=VALUE.
    if(columns GREATER 10)
      math(EXPR last "${columns} - 1")
      foreach(i RANGE 10 ${last})
        list(GET row ${i} extra)
        if(extra MATCHES "^([A-Z_]+)=(.+)$")
          list(APPEND args ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
        else()
          list(APPEND args DELAY_QUEUE ${extra})
        endif()
      endforeach()
    endif()
    if(programs STREQUAL "yes")
      list(APPEND args PROGRAMS)
    endif()
    if(tree STREQUAL "fuzz")
      list(APPEND args ENGINE brel_engine_fuzz)
    endif()
    # The staged cases keep the lesson's fixed time-out at level 6: their
    # delays of 600 and 1000 ms are set against a 400 ms wait, which a
    # time-out following a loopback's round trip would leave behind, and
    # each case shows one mechanism (a copy at its own time-out).
    if(name MATCHES "^scenario_")
      math(EXPR fixed "${wait} * 1000")
      list(APPEND args RTO_MIN ${fixed} RTO_MAX ${fixed} GAP_RESEND 0)
    endif()
    brel_add_configuration(_${name} ${args})
  endforeach()
endfunction()
