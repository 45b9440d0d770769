# Checks the build step that writes the default server into the pages: run with
# cmake -DPAGES=<source pages> -DSTEP=<configure_page.cmake> -DWORK=<scratch dir> -P this file.

set(value "https://soporte.example.com:8443")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(page index.html styles.css rtc.js app.js overlay.html)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DIN=${PAGES}/${page} -DOUT=${WORK}/${page} -DDEFAULT_SERVER=${value}
            -P ${STEP}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${page}: the step failed")
  endif()
  file(READ "${PAGES}/${page}" before)
  file(READ "${WORK}/${page}" after)
  if(page STREQUAL "app.js")
    string(REGEX REPLACE "const DEFAULT_SERVER = '[^']*'" "const DEFAULT_SERVER = '${value}'" expected "${before}")
    string(FIND "${after}" "const DEFAULT_SERVER = '${value}';" at)
  elseif(page STREQUAL "index.html")
    string(REGEX REPLACE "(<input id=\"server\"[^>]* placeholder=\")[^\"]*\"" "\\1${value}\"" expected "${before}")
    string(FIND "${after}" "placeholder=\"${value}\"" at)
  else()
    set(expected "${before}")
    set(at 0)
  endif()
  if(at LESS 0 OR NOT after STREQUAL expected)
    message(FATAL_ERROR "${page}: not written as expected")
  endif()
endforeach()

# A page without the line the setting goes into stops the build instead of shipping the old value.
file(WRITE "${WORK}/broken/app.js" "const SERVER_DEFAULT = 'x';\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DIN=${WORK}/broken/app.js -DOUT=${WORK}/broken-out.js -DDEFAULT_SERVER=${value}
          -P ${STEP}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "a page without the setting's line was accepted")
endif()
message(STATUS "default server step: ok")
