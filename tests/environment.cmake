# How test programs are run. The package's host project includes this too.

# A home folder of their own, and no way to the user's sound server or sound cards.
set(ORV_TEST_HOME "${PROJECT_BINARY_DIR}/test-home")
file(MAKE_DIRECTORY "${ORV_TEST_HOME}")
set(ORV_TEST_ENVIRONMENT
  "HOME=${ORV_TEST_HOME}"
  "XDG_CONFIG_HOME=${ORV_TEST_HOME}"
  "XDG_RUNTIME_DIR=${ORV_TEST_HOME}"
  "PULSE_SERVER=unix:${ORV_TEST_HOME}/no-server"
  "JACK_DEFAULT_SERVER=no-server"
  "ALSA_CONFIG_PATH=${CMAKE_CURRENT_LIST_DIR}/alsa.conf"
  "ASAN_OPTIONS=detect_stack_use_after_return=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1"
  "UBSAN_OPTIONS=print_stacktrace=1")

if(CMAKE_CROSSCOMPILING)
  # One Wine server outlasts all the tests; otherwise each would wait for its own to come and go.
  add_test(NAME wine_start COMMAND "${CMAKE_CROSSCOMPILING_EMULATOR}" --start)
  add_test(NAME wine_stop COMMAND "${CMAKE_CROSSCOMPILING_EMULATOR}" --stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
  set_tests_properties(wine_start wine_stop PROPERTIES ENVIRONMENT "${ORV_TEST_ENVIRONMENT}")
endif()

function(orv_set_test_environment name)
  set_tests_properties(${name} PROPERTIES
    TIMEOUT 240 ENVIRONMENT "${ORV_TEST_ENVIRONMENT}" FIXTURES_REQUIRED wine)
endfunction()

# orv_register_test(<program's target> [<argument>...])
function(orv_register_test name)
  add_test(NAME ${name} COMMAND ${name} ${ARGN})
  orv_set_test_environment(${name})
endfunction()
