# Fails when code that goes into the toolkit's archive names the program in
# a string: the toolkit speaks, keeps settings and names windows under the
# name its program gives it (ofSetAppName), so that a sketch built on it is
# never taken for glyphcam.
#   cmake -DSOURCE_DIR=path -P check_no_program_name.cmake
file(GLOB_RECURSE sources ${SOURCE_DIR}/libs/toolkit/*.cpp ${SOURCE_DIR}/libs/toolkit/*.h
     ${SOURCE_DIR}/libs/platform/*.cpp ${SOURCE_DIR}/libs/platform/*.h)
set(found "")
foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "\"[^\"]*glyphcam[^\"]*\"")
    foreach(line IN LISTS lines)
        if(NOT line MATCHES "^#include")
            file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
            list(APPEND found "${name}: ${line}")
        endif()
    endforeach()
endforeach()
if(found)
    list(JOIN found "\n  " text)
    message(FATAL_ERROR "the toolkit names the program:\n  ${text}")
endif()
