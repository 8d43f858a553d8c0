# cmake -DMODULE_DIR=<cmake folder> -P dev_updater_key_test.cmake
# Which configurations may carry the development updater key: any build with the test hooks on,
# and a build without them only when QUORVEL_ALLOW_DEV_UPDATER_KEY is on, whatever its build type.
cmake_minimum_required(VERSION 3.25)
list(APPEND CMAKE_MODULE_PATH ${MODULE_DIR})
include(QuorvelUpdaterKey)

# test hooks | allow | build type | refused
set(cases
  "OFF|OFF|Release|1"
  "OFF|OFF|RelWithDebInfo|1"
  "OFF|OFF||1"
  "OFF|OFF|Debug|1"
  "OFF|OFF|MinSizeRel|1"
  "OFF|ON|Release|0"
  "OFF|ON||0"
  "ON|OFF|RelWithDebInfo|0"
  "ON|OFF|Release|0"
  "ON|ON|Release|0")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 QUORVEL_TEST_HOOKS)
  list(GET fields 1 QUORVEL_ALLOW_DEV_UPDATER_KEY)
  list(GET fields 2 CMAKE_BUILD_TYPE)
  list(GET fields 3 want_refused)
  quorvel_dev_updater_key_refusal(refusal)
  if(refusal)
    set(refused 1)
  else()
    set(refused 0)
  endif()
  if(NOT refused EQUAL want_refused)
    message(SEND_ERROR "hooks=${QUORVEL_TEST_HOOKS} allow=${QUORVEL_ALLOW_DEV_UPDATER_KEY} "
                       "type='${CMAKE_BUILD_TYPE}': refused=${refused}, expected ${want_refused}")
    math(EXPR failures "${failures} + 1")
  elseif(refused AND NOT refusal MATCHES "QUORVEL_UPDATER_PUBKEY")
    message(SEND_ERROR "the refusal does not say what to set: ${refusal}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
