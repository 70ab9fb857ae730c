# Copies the public headers into the layout agents include them by, <filewatch/...> with a plain
# -I<prefix>/include: the facade's directory becomes the top, host/, inotify/, fanotify/, agent/
# and base/ go below it, and the includes between them are rewritten to match. Friend declarations
# that give the test suites their access stay out of what is installed.
# Usage: cmake -DSOURCE_DIR=... -DSTAGE_DIR=... -DHEADERS="src=dst|..." -P StagePublicHeaders.cmake
string(REPLACE "|" ";" HEADERS "${HEADERS}")
foreach(pair IN LISTS HEADERS)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 dst)
  file(READ "${SOURCE_DIR}/${src}" text)
  string(REGEX REPLACE "#include \"(host|inotify|fanotify|agent|base)/" "#include \"filewatch/\\1/" text "${text}")
  string(REGEX REPLACE "\n[ \t]*friend class [A-Za-z]*TestPeer;[^\n]*" "" text "${text}")
  # Every project header a public one includes must be public too.
  string(REGEX MATCHALL "#include \"[^\"]*\"" includes "${text}")
  foreach(inc IN LISTS includes)
    string(REGEX REPLACE "#include \"filewatch/([^\"]*)\"" "\\1" inc "${inc}")
    if(NOT " ${HEADERS};" MATCHES "=${inc};")
      message(FATAL_ERROR "${src} includes ${inc}, which is not a public header")
    endif()
  endforeach()
  set(out "${STAGE_DIR}/filewatch/${dst}")
  # Rewritten only when it changed, so that an unchanged header rebuilds nothing.
  if(EXISTS "${out}")
    file(READ "${out}" old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${out}" "${text}")
  endif()
endforeach()
