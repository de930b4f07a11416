# One function for each kind of target, so that a folder's own list only names its sources.

# Parsing Boost.Signals2 is most of a compile. None of our own headers belongs here: a change to it
# would rebuild everything.
set(ORV_PRECOMPILED_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <functional> <map> <memory>
  <mutex> <optional> <span> <sstream> <string> <thread> <vector>
  <boost/function.hpp> <boost/intrusive_ptr.hpp> <boost/make_shared.hpp> <boost/rational.hpp>
  <boost/signals2.hpp> <boost/thread/mutex.hpp> <boost/thread/recursive_mutex.hpp>)

set(ORV_EMPTY_SOURCE "${PROJECT_BINARY_DIR}/empty.cpp")
file(CONFIGURE OUTPUT "${ORV_EMPTY_SOURCE}" CONTENT "")

function(orv_set_compile_options target)
  # Without contraction, every build computes the same samples.
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow $<$<BOOL:${ORV_WARNINGS_AS_ERRORS}>:-Werror>
    -ffp-contract=off)
  if(WIN32)
    target_compile_options(${target} PRIVATE -Wa,-mbig-obj)
    target_compile_definitions(${target} PRIVATE NOMINMAX=1 WIN32_LEAN_AND_MEAN)
  endif()
endfunction()

function(orv_add_library name public_headers)
  add_library(${name} SHARED)
  add_library(orvplayer::${name} ALIAS ${name})
  string(TOUPPER "${name}_BUILDING" building_macro)
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    DEFINE_SYMBOL ${building_macro}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "$ORIGIN")
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_include_directories(${name}
    PUBLIC "$<BUILD_INTERFACE:${public_headers}>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>"
    PRIVATE "${PROJECT_SOURCE_DIR}")
  orv_set_compile_options(${name})
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")
  else()
    target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  endif()
endfunction()

# A precompiled header serves only code that is compiled with the same options.
function(orv_set_test_options target)
  orv_set_compile_options(${target})
  target_compile_options(${target} PRIVATE -O1)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE orvplayer GTest::gmock)
endfunction()

# A whole program is one CTest test, because starting a process is slow under Wine.
function(orv_add_test name)
  add_executable(${name} ${ARGN})
  orv_set_test_options(${name})
  target_precompile_headers(${name} REUSE_FROM orvtestheaders)
  target_link_libraries(${name} PRIVATE orvtestsupport GTest::gmock_main)
  orv_register_test(${name})
endfunction()

# A benchmark without a main function gets the usual one.
function(orv_add_benchmark name)
  add_executable(${name} ${ARGN})
  orv_set_compile_options(${name})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE orvtestsupport benchmark::benchmark_main)
endfunction()

# An example sees only what a host sees.
function(orv_add_example name)
  add_executable(${name} ${ARGN})
  orv_set_compile_options(${name})
  target_link_libraries(${name} PRIVATE orvplayer::orvplayer)
endfunction()
