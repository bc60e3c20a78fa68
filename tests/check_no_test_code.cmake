# Fails when a program holds code that only tests may have: the seams'
# setters, the recorders, the scripted camera and the tests' own support.
#   cmake -DNM=nm -DBINARY=path -P check_no_test_code.cmake
#
# The product keeps the plain hook variables those setters write to, each
# defaulting to the real service; they are listed here so that a new one is
# a decision, not an accident.
set(forbidden
    "ForTesting"
    "[Ss]cripted"
    "[Cc]aptureScript"
    "updateCalls"
    "UpdateCalls"
    "UpdateCall[^a-z]"
    "systemUiModeCalls"
    "platform::systemUiMode\\(\\)"
    "platform::media::enterCount"
    "platform::media::exitCount"
    "testsupport::"
    "RecordingApp")
set(allowed_hooks
    "of::runner::clockMillis"
    "of::runner::clockSleepMicros"
    "platform::uiModeHook"
    "platform::updateHook"
    "platform::media::enterHook"
    "platform::media::exitHook"
    "platform::newHandleFault"
    "platform::putUserDataFault"
    "platform::reportSink"
    "platform::reportVerboseOverride"
    "platform::capture::componentFactory"
    "platform::capture::v4l2SysOverride"
    "platform::capture::clockOverride"
    "platform::capture::pipewireSessionOverride"
    "platform::prefs::storeHook")

execute_process(COMMAND ${NM} -C ${BINARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${BINARY}")
endif()
# A stripped binary would pass for the wrong reason.
if(NOT symbols MATCHES "ofSetupOpenGL")
    message(FATAL_ERROR "${BINARY} shows no toolkit symbols: nothing to check")
endif()

string(REPLACE "\n" ";" lines "${symbols}")
set(found "")
foreach(pattern IN LISTS forbidden)
    foreach(line IN LISTS lines)
        if(line MATCHES "${pattern}")
            list(APPEND found "${line}")
        endif()
    endforeach()
endforeach()
if(found)
    list(REMOVE_DUPLICATES found)
    list(JOIN found "\n  " text)
    message(FATAL_ERROR "${BINARY} holds test-only code:\n  ${text}")
endif()

foreach(hook IN LISTS allowed_hooks)
    if(symbols MATCHES "${hook}")
        message(STATUS "hook kept in the product: ${hook}")
    endif()
endforeach()
