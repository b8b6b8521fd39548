# cmake -DIN=scripts/scenario.sh -DOUT=file -DPROGRAMS=relative/path -P this
# Writes the installed copy of the scenario command: the same script with its
# BREL_SCENARIO_PROGRAMS line set to the installed programs, found relative
# to where the command itself is installed (still overridable from the
# environment). A script without that line stops the build.
file(READ "${IN}" text)
set(line "BREL_SCENARIO_PROGRAMS=\${BREL_SCENARIO_PROGRAMS:-\"$(dirname \"$(readlink -f \"$0\")\")/${PROGRAMS}\"}")
string(REGEX MATCH "\n[ \t]*(: \"\\$\\{)?BREL_SCENARIO_PROGRAMS[:=][^\n]*" found "\n${text}")
if(NOT found)
  message(FATAL_ERROR "${IN} has no line setting BREL_SCENARIO_PROGRAMS: "
    "the installed command could not find its programs")
endif()
string(REGEX REPLACE "^\n" "" found "${found}")
string(FIND "${text}" "${found}" at)
string(LENGTH "${found}" length)
string(SUBSTRING "${text}" 0 ${at} before)
math(EXPR after_at "${at} + ${length}")
string(SUBSTRING "${text}" ${after_at} -1 after)
file(WRITE "${OUT}" "${before}${line}${after}")
file(CHMOD "${OUT}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
