# Provides Boost::headers, Threads::Threads, orv::portaudio and, for the tests,
# GoogleTest's targets.

find_package(Threads REQUIRED)

if(MINGW AND CMAKE_CROSSCOMPILING)
  set(ORV_CROSS_WINDOWS ON)
  include("${CMAKE_CURRENT_LIST_DIR}/windows/dependencies.cmake")
  return()
endif()

set(ORV_CROSS_WINDOWS OFF)
find_package(Boost 1.74 CONFIG REQUIRED)

find_path(ORV_PORTAUDIO_INCLUDE_DIR portaudio.h REQUIRED)
find_library(ORV_PORTAUDIO_LIBRARY portaudio REQUIRED)
add_library(orv::portaudio UNKNOWN IMPORTED)
set_target_properties(orv::portaudio PROPERTIES
  IMPORTED_LOCATION "${ORV_PORTAUDIO_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ORV_PORTAUDIO_INCLUDE_DIR}")

if(ORV_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
