# SPDX-License-Identifier: MIT
# Tests of a cross build run under an emulator, whose start costs seconds
# per process (wine). Discovery would start one process per test; instead
# the test program runs as a few groups that together hold every test.
set(quelmix_test_groups
  "end_to_end=EndToEnd.*:Samples.*"
  "faults=LoadingFaults.*:OutputFaults.*"
  "rest=-EndToEnd.*:Samples.*:LoadingFaults.*:OutputFaults.*"
)
foreach(group IN LISTS quelmix_test_groups)
  string(REGEX MATCH "^[^=]+" name "${group}")
  string(REGEX REPLACE "^[^=]+=" "" filter "${group}")
  add_test(NAME quelmix.${name} COMMAND quelmix_tests --gtest_filter=${filter})
  set_tests_properties(quelmix.${name} PROPERTIES FIXTURES_REQUIRED emulator)
endforeach()

# The first start of wine sets up its prefix; done once, before the groups
# run side by side.
add_test(NAME quelmix.emulator_start COMMAND quelmix_tests --gtest_list_tests)
set_tests_properties(quelmix.emulator_start PROPERTIES FIXTURES_SETUP emulator)

if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
  get_property(quelmix_cross_tests DIRECTORY PROPERTY TESTS)
  set_tests_properties(${quelmix_cross_tests} PROPERTIES ENVIRONMENT
    "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all")
endif()
