# Configures the project in scratch directories with every build-time value a
# user may not choose, and checks that each stops with one message naming the
# variable and the value; then checks that the edge values that work pass.
#   cmake -DSOURCE=<top of the tree> -DSCRATCH=<directory> -P check_values.cmake
cmake_minimum_required(VERSION 3.25)

set(common -DBREL_BUILD_TESTS=OFF -DBREL_BUILD_BENCH=OFF)
set(failures 0)

# configure(<name> <expect: fail|pass> <-Dvalue>...)
function(configure name expect)
  set(dir ${SCRATCH}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${dir} ${common} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE ${dir})
  if(expect STREQUAL "fail")
    # The variable's name and the value given, in the error itself.
    string(REGEX MATCH "^-D([A-Z_]+)=(.*)$" _ "${ARGV2}")
    set(variable ${CMAKE_MATCH_1})
    set(value ${CMAKE_MATCH_2})
    if(rc EQUAL 0)
      message(SEND_ERROR "${name}: ${ARGN} was accepted")
    elseif(NOT err MATCHES "${variable} is '${value}': it must be")
      message(SEND_ERROR "${name}: no clear message for ${ARGN}:\n${err}")
    else()
      message(STATUS "${name}: refused as it should be")
    endif()
  elseif(NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: ${ARGN} was refused:\n${err}")
  else()
    message(STATUS "${name}: accepted as it should be")
  endif()
endfunction()

configure(version_0 fail -DBREL_VERSION=0)
configure(version_7 fail -DBREL_VERSION=7)
configure(version_word fail -DBREL_VERSION=two)
configure(debug_2 fail -DBREL_DEBUG=2)
configure(debug_minus fail -DBREL_DEBUG=-1)
configure(timeout_0 fail -DBREL_TIMEOUT=0)
configure(timeout_minus fail -DBREL_TIMEOUT=-1)
configure(timeout_fraction fail -DBREL_TIMEOUT=1.5)
configure(timeout_huge fail -DBREL_TIMEOUT=4294967296)
configure(loss_200 fail -DBREL_LOSS_RATE=200)
configure(loss_101 fail -DBREL_LOSS_RATE=101)
configure(loss_minus fail -DBREL_LOSS_RATE=-5)
configure(unit_us fail -DBREL_TIME_UNIT=us)
configure(unit_empty fail -DBREL_TIME_UNIT=)
configure(window_0 fail -DBREL_WINDOW=0)
configure(window_1025 fail -DBREL_WINDOW=1025)
configure(window_word fail -DBREL_WINDOW=huit)
# A smaller sequence space is for the window levels only, and must hold more
# numbers than the window.
configure(space_level4 fail -DBREL_SEQ_SPACE=16 -DBREL_VERSION=4)
configure(space_level2 fail -DBREL_SEQ_SPACE=4294967295)
configure(space_window fail -DBREL_SEQ_SPACE=8 -DBREL_VERSION=6 -DBREL_WINDOW=8)
configure(space_above_32_bits fail -DBREL_SEQ_SPACE=4294967297 -DBREL_VERSION=5)
configure(space_word fail -DBREL_SEQ_SPACE=deux -DBREL_VERSION=5)
configure(rto_min_0 fail -DBREL_RTO_MIN=0)
configure(rto_min_huge fail -DBREL_RTO_MIN=60000001)
configure(rto_min_word fail -DBREL_RTO_MIN=un)
configure(rto_max_below_min fail -DBREL_RTO_MAX=999 -DBREL_RTO_MIN=1000)
configure(rto_max_huge fail -DBREL_RTO_MAX=60000001)
configure(rto_max_fraction fail -DBREL_RTO_MAX=1.5)
configure(gap_resend_minus fail -DBREL_GAP_RESEND=-1)
configure(gap_resend_1025 fail -DBREL_GAP_RESEND=1025)
configure(gap_resend_word fail -DBREL_GAP_RESEND=deux)
configure(delay_queue_0 fail -DBREL_DELAY_QUEUE=0)
configure(delay_queue_huge fail -DBREL_DELAY_QUEUE=1048577)
configure(delay_queue_word fail -DBREL_DELAY_QUEUE=beaucoup)

configure(edges_low pass -DBREL_VERSION=1 -DBREL_DEBUG=0 -DBREL_TIMEOUT=1
  -DBREL_LOSS_RATE=0 -DBREL_TIME_UNIT=ms)
configure(edges_high pass -DBREL_VERSION=4 -DBREL_DEBUG=1 -DBREL_TIMEOUT=60
  -DBREL_LOSS_RATE=100 -DBREL_TIME_UNIT=s)
configure(window_levels_high pass -DBREL_VERSION=6 -DBREL_WINDOW=1024)
configure(window_levels_low pass -DBREL_VERSION=5 -DBREL_WINDOW=1)
configure(rto_low pass -DBREL_VERSION=6 -DBREL_RTO_MIN=1 -DBREL_RTO_MAX=1
  -DBREL_GAP_RESEND=0)
configure(rto_high pass -DBREL_VERSION=6 -DBREL_RTO_MIN=60000000
  -DBREL_RTO_MAX=60000000 -DBREL_GAP_RESEND=1024)
configure(delay_queue_low pass -DBREL_DELAY_QUEUE=1)
configure(delay_queue_high pass -DBREL_DELAY_QUEUE=1048576)

# The smallest space for a window of 3 is accepted with a warning that names
# it.
set(dir ${SCRATCH}/space_warning)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${dir} ${common} -DBREL_VERSION=6
    -DBREL_WINDOW=3 -DBREL_SEQ_SPACE=4
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${dir})
if(NOT rc EQUAL 0)
  message(SEND_ERROR "space_warning: a space of 4 for a window of 3 was refused:\n${err}")
elseif(NOT err MATCHES "CMake Warning.*BREL_SEQ_SPACE is 4:")
  message(SEND_ERROR "space_warning: no warning for a space of 4:\n${err}")
else()
  message(STATUS "space_warning: accepted with its warning")
endif()
