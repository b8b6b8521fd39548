# What `cmake --install` puts where, and the Debian package `cpack -G DEB`
# makes of it. Included once from the top-level CMakeLists.txt, after the
# shipped configuration (brel_add_configuration("")) has made the targets
# client, server and brel.
#
#   bin/brel-client, bin/brel-server   the shipped programs, renamed: the build
#                                      tree keeps client and server
#   bin/brel-chart, bin/brel-stamp     wrappers that run the chart tool and the
#                                      stamper (for hand runs drawn against time)
#   bin/brel-scenario                  the scenario command, when the tree has one
#   bin/brel-lab                       the live lab, beside it
#   share/brel/tools/                  the chart tool, the stamper and their modules
#   lib/libbrel.a, include/brel/       the library and its public headers
#   lib/pkgconfig/brel.pc              pkg-config --cflags --libs brel
#   lib/cmake/brel/                    find_package(brel CONFIG) -> brel::brel
#   lib/<arch>/wireshark/plugins/      the dissector, where tshark finds it
#   share/man/man1, man7               the pages, gzipped
#   share/doc/brel/                    README, copyright, changelog, pictures
#
# Every installed path is found from where it was installed (relative paths
# in the wrapper, the pkg-config file and the CMake package), so that
# --prefix and DESTDIR work alike.
#
# The library is static: its build values (level, time-out, loss) are
# compiled into it, and a shared libbrel would need an ABI promise (SONAME,
# a library package of its own) that a teaching library does not make.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(brel_tools_dir ${CMAKE_INSTALL_DATADIR}/brel/tools)
set(brel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/brel)
set(brel_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(brel_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/brel)
# Debian's Wireshark and tshark load every Lua file of their global plugin
# folder (`tshark -G folders`: "Global Lua Plugins"), which is
# /usr/lib/<multiarch>/wireshark/plugins whatever CMake's own libdir is.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(brel_lua_default lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
  set(brel_lua_default ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
endif()
set(BREL_WIRESHARK_LUA_DIR ${brel_lua_default} CACHE STRING
  "Where the dissector is installed, relative to the prefix")
set(BREL_PACKAGE_MAINTAINER
  "Seed 60426b7f maintainers <maintainers@users.noreply.c-seed-60426b7f.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(brel_pack_dir ${PROJECT_SOURCE_DIR}/packaging)
set(brel_gen_dir ${PROJECT_BINARY_DIR}/packaging)

# --- programs ---------------------------------------------------------------
install(PROGRAMS $<TARGET_FILE:client> DESTINATION ${CMAKE_INSTALL_BINDIR}
  RENAME brel-client)
install(PROGRAMS $<TARGET_FILE:server> DESTINATION ${CMAKE_INSTALL_BINDIR}
  RENAME brel-server)
# The installed executables to strip, relative to the prefix (see below).
set(brel_stripped ${CMAKE_INSTALL_BINDIR}/brel-client ${CMAKE_INSTALL_BINDIR}/brel-server)

# The chart tool stays a Python program beside its modules; bin/brel-chart
# finds it relative to its own location.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/brel_chart.py
  ${PROJECT_SOURCE_DIR}/tools/brel_stamp.py DESTINATION ${brel_tools_dir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/brelchart
  DESTINATION ${brel_tools_dir} OPTIONAL
  PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
file(RELATIVE_PATH brel_bin_to_tools
  /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${brel_tools_dir})
configure_file(${brel_pack_dir}/brel-chart.in ${brel_gen_dir}/brel-chart @ONLY)
configure_file(${brel_pack_dir}/brel-stamp.in ${brel_gen_dir}/brel-stamp @ONLY)
install(PROGRAMS ${brel_gen_dir}/brel-chart ${brel_gen_dir}/brel-stamp
  DESTINATION ${CMAKE_INSTALL_BINDIR})

# The scenario command, when the tree has one: scripts/scenario.sh goes to
# share/brel/scripts (so that its tools are ../tools from it, as in the
# tree), and bin/brel-scenario runs it on the programs installed for it in
# libexec/brel/NAME for each configuration _NAME it runs (bin/NAME in the
# build tree). Those configurations are made after this file is read: their
# rules are added at the end of the top directory.
set(brel_scenario ${PROJECT_SOURCE_DIR}/scripts/scenario.sh)
set(brel_scenario_dir ${CMAKE_INSTALL_DATADIR}/brel/scripts)
set(brel_scenario_programs ${CMAKE_INSTALL_LIBEXECDIR}/brel)
if(EXISTS ${brel_scenario})
  install(PROGRAMS ${brel_scenario} DESTINATION ${brel_scenario_dir})
  file(RELATIVE_PATH brel_bin_to_scenario
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${brel_scenario_dir})
  file(RELATIVE_PATH brel_bin_to_programs
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${brel_scenario_programs})
  configure_file(${brel_pack_dir}/brel-scenario.in ${brel_gen_dir}/brel-scenario @ONLY)
  install(PROGRAMS ${brel_gen_dir}/brel-scenario DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Only the programs a case can run (cmake/scenario.cmake names them), and
  # the table that says which.
  install(FILES ${CMAKE_BINARY_DIR}/bin/scenario_builds
    DESTINATION ${brel_scenario_programs})
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/scenario_cases.txt
    DESTINATION ${brel_scenario_dir})
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/lib/brel_run.sh
    DESTINATION ${brel_scenario_dir}/lib)
  function(brel_install_scenario_programs)
    foreach(program IN LISTS brel_scenario_installed)
      string(REGEX REPLACE "^(.*)/(client|server)$" "\\2_\\1" target "${program}")
      if(NOT TARGET ${target})
        message(FATAL_ERROR "scripts/scenario.sh runs ${program}, which this "
          "tree does not build")
      endif()
      get_filename_component(dir ${program} DIRECTORY)
      install(PROGRAMS $<TARGET_FILE:${target}>
        DESTINATION ${brel_scenario_programs}/${dir})
      list(APPEND brel_stripped ${brel_scenario_programs}/${program})
    endforeach()
    set(brel_stripped "${brel_stripped}" PARENT_SCOPE)
  endfunction()
  cmake_language(DEFER CALL brel_install_scenario_programs)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/man/brel-scenario.1.in)
    message(WARNING "scripts/scenario.sh has no page man/brel-scenario.1.in: "
      "brel-scenario is installed without one")
  endif()
endif()

# The live lab: tools/brel_lab.py and its package beside the chart tool it
# draws with, and bin/brel-lab, which runs it on the scenario command's
# programs.
if(EXISTS ${brel_scenario} AND EXISTS ${PROJECT_SOURCE_DIR}/tools/brel_lab.py)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/brel_lab.py
    DESTINATION ${brel_tools_dir})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/brellab
    DESTINATION ${brel_tools_dir}
    PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
  configure_file(${brel_pack_dir}/brel-lab.in ${brel_gen_dir}/brel-lab @ONLY)
  install(PROGRAMS ${brel_gen_dir}/brel-lab DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# --- library, headers, pkg-config, CMake package --------------------------
# Inside the build the library's users see the source folders; installed,
# only include/brel, where brel.hpp, brel_types.hpp and api/brel_core.hpp keep
# the names they have in the tree.
get_target_property(brel_usage_dirs brel INTERFACE_INCLUDE_DIRECTORIES)
set(brel_wrapped_dirs "")
foreach(dir IN LISTS brel_usage_dirs)
  if(dir MATCHES "^\\$<")
    list(APPEND brel_wrapped_dirs "${dir}")
  else()
    list(APPEND brel_wrapped_dirs "$<BUILD_INTERFACE:${dir}>")
  endif()
endforeach()
list(APPEND brel_wrapped_dirs "$<INSTALL_INTERFACE:${brel_include_dir}>")
set_target_properties(brel PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
  "${brel_wrapped_dirs}")

install(TARGETS brel EXPORT brelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/brel.hpp
  ${PROJECT_SOURCE_DIR}/include/brel_types.hpp DESTINATION ${brel_include_dir})
install(FILES ${PROJECT_SOURCE_DIR}/include/api/brel_core.hpp
  DESTINATION ${brel_include_dir}/api)
install(EXPORT brelTargets NAMESPACE brel:: DESTINATION ${brel_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/brelConfig.cmake.in
  ${brel_gen_dir}/brelConfig.cmake INSTALL_DESTINATION ${brel_cmake_dir})
write_basic_package_version_file(${brel_gen_dir}/brelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${brel_gen_dir}/brelConfig.cmake
  ${brel_gen_dir}/brelConfigVersion.cmake DESTINATION ${brel_cmake_dir})

file(RELATIVE_PATH brel_pc_to_prefix /prefix/${brel_pkgconfig_dir} /prefix)
string(REGEX REPLACE "/$" "" brel_pc_to_prefix "${brel_pc_to_prefix}")
configure_file(${brel_pack_dir}/brel.pc.in ${brel_gen_dir}/brel.pc @ONLY)
install(FILES ${brel_gen_dir}/brel.pc DESTINATION ${brel_pkgconfig_dir})

# --- dissector ----------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/brel.lua
  DESTINATION ${BREL_WIRESHARK_LUA_DIR})

# --- pages and documents --------------------------------------------------------
# The pages are filled with this build's values, then gzipped as Debian keeps
# them (-n: no name or time inside, so the same page gives the same bytes).
find_program(BREL_GZIP gzip)
set(brel_pages brel-client.1 brel-server.1 brel-chart.1 brel-stamp.1 brel.7)
if(EXISTS ${brel_scenario} AND EXISTS ${PROJECT_SOURCE_DIR}/man/brel-scenario.1.in)
  list(APPEND brel_pages brel-scenario.1)
endif()
if(EXISTS ${brel_scenario} AND EXISTS ${PROJECT_SOURCE_DIR}/tools/brel_lab.py)
  list(APPEND brel_pages brel-lab.1)
endif()
set(brel_page_files "")
if(BREL_TIME_UNIT STREQUAL "ms")
  set(brel_time_unit_word milliseconds)
else()
  set(brel_time_unit_word seconds)
endif()
if(BREL_DEBUG)
  set(brel_debug_word on)
else()
  set(brel_debug_word off)
endif()
foreach(page IN LISTS brel_pages)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${brel_gen_dir}/man/${page} @ONLY)
  string(REGEX MATCH "[0-9]$" section "${page}")
  if(BREL_GZIP)
    add_custom_command(OUTPUT ${brel_gen_dir}/man/${page}.gz
      COMMAND ${BREL_GZIP} -9 -n -c ${page} > ${page}.gz
      WORKING_DIRECTORY ${brel_gen_dir}/man
      DEPENDS ${brel_gen_dir}/man/${page})
    list(APPEND brel_page_files ${brel_gen_dir}/man/${page}.gz)
    install(FILES ${brel_gen_dir}/man/${page}.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    install(FILES ${brel_gen_dir}/man/${page}
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()

# The licence is in copyright, in Debian's machine-readable form: a second
# copy as LICENSE would be one more file for Debian to flag.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${brel_pack_dir}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's and the lab's links (docs/exchange.html, docs/lab.md,
# docs/cases/NAME.html, ...) resolve from the doc folder as they do from the
# top of the tree: every document, picture and page of docs/ goes, with the
# lab's answers (docs/lab-answers.md) for the teacher. The package test
# checks every relative link of the installed documents.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  FILES_MATCHING PATTERN "*.md" PATTERN "*.html" PATTERN "*.png" PATTERN "*.svg")

# A native Debian package carries its changelog as changelog.gz; its newest
# entry must name this version.
file(STRINGS ${brel_pack_dir}/changelog brel_changelog_top LIMIT_COUNT 1)
if(NOT brel_changelog_top MATCHES "^brel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${brel_changelog_top}': "
    "its newest entry must be for version ${PROJECT_VERSION} (project())")
endif()
if(BREL_GZIP)
  add_custom_command(OUTPUT ${brel_gen_dir}/changelog.gz
    COMMAND ${BREL_GZIP} -9 -n -c ${brel_pack_dir}/changelog > ${brel_gen_dir}/changelog.gz
    DEPENDS ${brel_pack_dir}/changelog)
  list(APPEND brel_page_files ${brel_gen_dir}/changelog.gz)
  install(FILES ${brel_gen_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
add_custom_target(brel_pages ALL DEPENDS ${brel_page_files})

# --- stripping ----------------------------------------------------------------
# `cmake --install --strip` and the package strip the programs and the
# archive as Debian's own tools do: debug sections and the .comment and
# .note sections out. install(PROGRAMS) and archives are not stripped by
# CMake itself.
function(brel_install_strip)
  if(NOT CMAKE_STRIP)
    return()
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      foreach(program ${brel_stripped})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
          --remove-section=.note \"\${root}/\${program}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        --remove-section=.comment --remove-section=.note
        --enable-deterministic-archives
        \"\${root}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:brel>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endfunction()
# After every other rule, the scenario's programs included.
cmake_language(DEFER CALL brel_install_strip)

# --- Debian package -------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brel)
set(CPACK_PACKAGE_VENDOR "BREL")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "teaching transport protocol over UDP: stop-and-wait to Selective Repeat")
# The synopsis above, then this text: CPack indents its lines and turns an
# empty line into Debian's paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"BREL is a small connection-oriented transport protocol that runs in user
space over one UDP socket per process on the loopback interface. brel-client
sends each line of its input as one message and brel-server prints what it
receives; a link emulator drops ${BREL_LOSS_RATE} % of the datagrams, so
that losses, time-outs, retransmissions and repeats show on every run.
Every protocol step is traced on standard output (in French). Six levels
are built from one source: 1 without acknowledgements, 2 and 3
stop-and-wait with a one-bit sequence number, 4 the same after a three-way
handshake, 5 Go-Back-N and 6 Selective Repeat with a window.

The package holds the two programs (built at level ${BREL_VERSION}),
brel-scenario (stages each textbook case of reliable transfer, or one of
the user's, in one command, and draws it), brel-chart (draws a run as a
sequence chart, against time with a page to step through it), brel-stamp
(stamps a hand run's traces for it), a lab with the cases' reference
charts, the library with its headers, pkg-config and CMake files, the
Wireshark dissector and the manual pages (start with brel(7)).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The chart tool is Python: no library tells dpkg-shlibdeps about it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
# mscgen draws the chart's pictures; without it brel-chart writes the source.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mscgen")
# rsvg-convert draws the PNG of a chart of stamped traces.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark | wireshark, librsvg2-bin, pkg-config, g++")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
