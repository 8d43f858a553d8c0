# quorvel_add_test_exe(<name> SOURCES <file>... LIBS <lib>... LABELS <label>...)
# A GoogleTest executable whose tests CTest discovers and runs with the given labels.
function(quorvel_add_test_exe name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # Value-parameterised tests are named by their own name generators, not by GetParam().
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # gtest_discover_tests splits a list passed through PROPERTIES, so the labels are set by a
  # script that CTest runs after discovery.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  foreach(label ${ARG_LABELS})
    set_property(GLOBAL APPEND PROPERTY QUORVEL_TEST_EXES_${label} ${name})
  endforeach()
endfunction()

# quorvel_label_targets(<label>...): a target "tests-<label>" per label that builds every test
# executable carrying it, so that a build can be limited to the tests it will run (the TSan build
# builds tests-tsan). Called once, after every test was added.
function(quorvel_label_targets)
  foreach(label ${ARGN})
    get_property(exes GLOBAL PROPERTY QUORVEL_TEST_EXES_${label})
    if(NOT exes)
      message(FATAL_ERROR "No test program carries the label ${label}")
    endif()
    add_custom_target(tests-${label})
    add_dependencies(tests-${label} ${exes})
  endforeach()
endfunction()
