# Writes the header that holds lsm's revision, `git describe --always --dirty`
# of the source tree, and leaves it untouched when the revision is the same,
# so that only a new revision recompiles lsm. Run at every build:
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P revision.cmake
execute_process(COMMAND git describe --always --dirty
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT revision)
  set(revision unknown)
endif()
set(text "#pragma once\n#define LSM_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
