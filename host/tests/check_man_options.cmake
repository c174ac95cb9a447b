# Keeps the manual page alsa-usb-host(1) in step with `alsa-usb-host --help`:
# every option --help lists has an entry of its own in the page's OPTIONS and
# no entry names an option --help lacks; every option of run is in the
# SYNOPSIS; and both give the same exit codes.
#
#   cmake -DHOST=alsa-usb-host -DMAN=man/alsa-usb-host.1 [-DLAUNCHER=qemu-arm] -P check_man_options.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${LAUNCHER} ${HOST} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${HOST} --help ended with ${rc}")
endif()
file(READ ${MAN} man)
string(REPLACE "\\-" "-" man "${man}")  # roff's minus signs

# The options of --help: the lines of its lists that start with one.
function(options_listed text out)
  string(REGEX MATCHALL "\n  --[a-z][a-z-]*" found "${text}")
  list(TRANSFORM found REPLACE "\n  " "")
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
options_listed("${help}" help_options)
string(REGEX REPLACE ".*Options of run:(.*)Options of every command:.*" "\\1" help_run "${help}")
options_listed("${help_run}" run_options)

# The page's entries: a .TP paragraph whose tag names the option.
string(REGEX MATCHALL "\n\\.TP\n\\.BI? --[a-z][a-z-]*" man_entries "${man}")
list(TRANSFORM man_entries REPLACE "\n\\.TP\n\\.BI? " "")
list(SORT man_entries)
string(REGEX REPLACE ".*\\.SH SYNOPSIS(.*)\\.SH DESCRIPTION.*" "\\1" synopsis "${man}")

set(faults "")
foreach(option IN LISTS help_options)
  if(NOT option IN_LIST man_entries)
    string(APPEND faults "\n  ${option}: in --help, without an entry in the manual page")
  endif()
endforeach()
foreach(option IN LISTS man_entries)
  if(NOT option IN_LIST help_options)
    string(APPEND faults "\n  ${option}: an entry of the manual page, not in --help")
  endif()
endforeach()
foreach(option IN LISTS run_options)
  string(FIND "${synopsis}" "${option}" at)
  if(at EQUAL -1)
    string(APPEND faults "\n  ${option}: an option of run missing from the SYNOPSIS")
  endif()
endforeach()

# Exit codes: "N meaning" after "Exit status:" in --help, ".TP / .B N" in
# the page's EXIT STATUS.
string(REGEX REPLACE ".*Exit status:(.*)" "\\1" help_exit "${help}")
string(REPLACE ";" "," help_exit ":${help_exit}")  # a ';' would split a CMake list
string(REGEX MATCHALL "[:,\n] ?[0-9]+\\+?" help_codes "${help_exit}")
list(TRANSFORM help_codes REPLACE "^[:,\n] ?" "")
string(REGEX REPLACE ".*\\.SH EXIT STATUS(.*)\\.SH ENVIRONMENT.*" "\\1" man_exit "${man}")
string(REGEX MATCHALL "\n\\.TP\n\\.BI? [0-9]+\\+?" man_codes "${man_exit}")
list(TRANSFORM man_codes REPLACE "\n\\.TP\n\\.BI? " "")
if(NOT help_codes STREQUAL man_codes)
  string(APPEND faults "\n  exit codes: --help gives ${help_codes}, the manual page ${man_codes}")
endif()

list(LENGTH help_options n_help)
if(n_help LESS 10)
  string(APPEND faults "\n  only ${n_help} options found in --help: the check no longer reads it right")
endif()
if(faults)
  message(FATAL_ERROR "alsa-usb-host(1) and --help disagree:${faults}")
endif()
message(STATUS "${n_help} options and the exit codes ${help_codes} agree")
