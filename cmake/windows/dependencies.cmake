# Debian has no MinGW binaries of PortAudio or GoogleTest, so the cross build compiles them from
# Debian's sources, as static libraries.

enable_language(C)

set(ORV_SOURCES_DIR "${PROJECT_BINARY_DIR}/deps" CACHE PATH "Where fetched sources are kept")
if(NOT EXISTS "${ORV_SOURCES_DIR}/fetched")
  message(STATUS "Fetching the sources of PortAudio")
  execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/fetch-sources" "${ORV_SOURCES_DIR}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()

function(orv_add_boost)
  # The link offers Boost's headers without the Linux headers that lie beside them.
  set(headers "${PROJECT_BINARY_DIR}/boost-include")
  file(MAKE_DIRECTORY "${headers}")
  file(CREATE_LINK "${ORV_BOOST_INCLUDE_DIR}/boost" "${headers}/boost" SYMBOLIC)
  add_library(boost_headers INTERFACE)
  target_include_directories(boost_headers SYSTEM INTERFACE
    "$<BUILD_INTERFACE:${headers}>" "$<INSTALL_INTERFACE:${ORV_BOOST_INSTALL_DIR}>")
  add_library(Boost::headers ALIAS boost_headers)
endfunction()

function(orv_add_portaudio)
  set(root "${ORV_SOURCES_DIR}/portaudio")
  file(GLOB common "${root}/src/common/*.c")
  set(windows
    hostapi/wasapi/pa_win_wasapi.c hostapi/wmme/pa_win_wmme.c os/win/pa_win_coinitialize.c
    os/win/pa_win_hostapis.c os/win/pa_win_util.c os/win/pa_win_waveformat.c)
  list(TRANSFORM windows PREPEND "${root}/src/")
  add_library(portaudio STATIC ${common} ${windows})
  target_include_directories(portaudio SYSTEM
    PUBLIC "${root}/include" PRIVATE "${root}/src/common" "${root}/src/os/win")
  target_compile_definitions(portaudio PRIVATE PA_USE_WMME=1 PA_USE_WASAPI=1)
  target_compile_options(portaudio PRIVATE -w)
  # This version of PortAudio includes the WASAPI headers only for another compiler.
  set(wasapi_headers initguid.h windows.h mmreg.h avrt.h audioclient.h endpointvolume.h
    mmdeviceapi.h functiondiscoverykeys_devpkey.h devicetopology.h)
  list(TRANSFORM wasapi_headers PREPEND --include=)
  set_source_files_properties("${root}/src/hostapi/wasapi/pa_win_wasapi.c" PROPERTIES
    COMPILE_DEFINITIONS COBJMACROS COMPILE_OPTIONS "${wasapi_headers}")
  target_link_libraries(portaudio PRIVATE winmm ole32 uuid)
  add_library(orv::portaudio ALIAS portaudio)
endfunction()

function(orv_add_googletest)
  set(BUILD_SHARED_LIBS OFF)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(CMAKE_CXX_FLAGS_RELEASE -O1)
  add_subdirectory(/usr/src/googletest googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(library gmock gmock_main)
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()
endfunction()

function(orv_find_runtime_dlls result)
  foreach(name libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${name}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    file(REAL_PATH "${path}" path)
    list(APPEND paths "${path}")
  endforeach()
  set(${result} ${paths} PARENT_SCOPE)
endfunction()

set(ORV_BOOST_INCLUDE_DIR /usr/include)
set(ORV_BOOST_INSTALL_DIR "${CMAKE_INSTALL_INCLUDEDIR}/orvplayer-boost")
orv_add_boost()
orv_add_portaudio()

orv_find_runtime_dlls(ORV_RUNTIME_DLLS)
file(COPY ${ORV_RUNTIME_DLLS} DESTINATION "${PROJECT_BINARY_DIR}/bin")

set(ORV_WINE "${PROJECT_BINARY_DIR}/run-wine")
configure_file("${CMAKE_CURRENT_LIST_DIR}/run-wine.in" "${ORV_WINE}" @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ORV_WINE}")

if(ORV_BUILD_TESTS)
  orv_add_googletest()
endif()
