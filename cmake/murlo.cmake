# Helpers shared by the project's CMake files.

# How long any one CTest test may run before CTest ends it (SIGKILL) and fails it under its own
# name: some five times the slowest unit test on two busy cores (11 s), twice that under the
# sanitizers. A test that hangs then fails alone, and the suite goes on.
set(MURLO_TEST_TIMEOUT 60)
if(MURLO_SANITIZE)
  math(EXPR MURLO_TEST_TIMEOUT "${MURLO_TEST_TIMEOUT} * 2")
endif()

# murlo_test(NAME name SOURCES a.cpp ... [LIBS lib ...] [LABELS label ...])
# One GoogleTest binary, registered with CTest test by test, each within MURLO_TEST_TIMEOUT.
function(murlo_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                          Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit TIMEOUT ${MURLO_TEST_TIMEOUT})
  # A folder's own labels (-L outbox) go on every test of the folder.
  if(T_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${T_LABELS})
  endif()
endfunction()
