# Build step: copies one page file into the build tree, writing the default support server
# (BRIVANA_DEFAULT_SERVER) into the two places that carry it: the DEFAULT_SERVER line of app.js and
# the server field's placeholder in index.html. Other files are copied unchanged.
#
# cmake -DIN=<source page> -DOUT=<copy> -DDEFAULT_SERVER=<origin> -P configure_page.cmake

file(READ "${IN}" text)
get_filename_component(name "${IN}" NAME)

function(replace_once pattern replacement)
  string(REGEX MATCHALL "${pattern}" found "${text}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${IN}: expected one match of ${pattern}, found ${count}")
  endif()
  string(REGEX REPLACE "${pattern}" "${replacement}" text "${text}")
  set(text "${text}" PARENT_SCOPE)
endfunction()

if(name STREQUAL "app.js")
  replace_once("const DEFAULT_SERVER = '[^'\n]*'" "const DEFAULT_SERVER = '${DEFAULT_SERVER}'")
elseif(name STREQUAL "index.html")
  replace_once("(<input id=\"server\"[^>\n]* placeholder=\")[^\"\n]*\"" "\\1${DEFAULT_SERVER}\"")
endif()

# Rewrite only on change, so the packer runs again only when a page really changed.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
