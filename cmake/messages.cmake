# Writes the message table (src/messages/messages.def) as a Python module,
# for the readers of a trace: the chart tool, scenario.sh and the scenario
# tests match a line by the message's name.
#   cmake -DDEF=<messages.def> -DOUT=<module.py> -P cmake/messages.cmake
# Each entry stands on one line of the table; a line that looks like an
# entry but does not read as one stops the build.
file(STRINGS "${DEF}" lines ENCODING UTF-8)
set(messages "")
set(texts "")
foreach(line IN LISTS lines)
  if(line MATCHES "^MESSAGE\\(")
    if(NOT line MATCHES "^MESSAGE\\(([A-Z0-9_]+), ([0-9]), (OUT|ERR), (\".*\")\\)$")
      message(FATAL_ERROR "${DEF}: not an entry: ${line}")
    endif()
    string(APPEND messages
      "    \"${CMAKE_MATCH_1}\": Message(\"${CMAKE_MATCH_1}\", ${CMAKE_MATCH_2}, \"${CMAKE_MATCH_3}\", ${CMAKE_MATCH_4}),\n")
  elseif(line MATCHES "^TEXT\\(")
    if(NOT line MATCHES "^TEXT\\(([A-Z0-9_]+), (\".*\")\\)$")
      message(FATAL_ERROR "${DEF}: not an entry: ${line}")
    endif()
    string(APPEND texts "    \"${CMAKE_MATCH_1}\": ${CMAKE_MATCH_2},\n")
  endif()
endforeach()
set(MESSAGES "${messages}")
set(TEXTS "${texts}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brel_messages.py.in "${OUT}" @ONLY)
