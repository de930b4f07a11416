# The installed package: find_package(orvplayer) and the target orvplayer::orvplayer.

include(CMakePackageConfigHelpers)
set(ORV_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/orvplayer")

install(TARGETS orvplayer orvplatform EXPORT orvplayer-targets)
install(DIRECTORY include/ platform/include/ TYPE INCLUDE)

if(ORV_CROSS_WINDOWS)
  # No package offers Boost for this compiler, so a host gets the one that the DLLs were built with.
  install(TARGETS boost_headers EXPORT orvplayer-targets)
  install(DIRECTORY "${ORV_BOOST_INCLUDE_DIR}/boost" DESTINATION "${ORV_BOOST_INSTALL_DIR}"
    MESSAGE_NEVER)
  install(FILES ${ORV_RUNTIME_DLLS} TYPE BIN)
endif()

install(EXPORT orvplayer-targets NAMESPACE orvplayer:: DESTINATION "${ORV_PACKAGE_DIR}")
configure_file(cmake/orvplayer-config.cmake.in orvplayer-config.cmake @ONLY)
write_basic_package_version_file(orvplayer-config-version.cmake COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/orvplayer-config.cmake"
  "${PROJECT_BINARY_DIR}/orvplayer-config-version.cmake"
  DESTINATION "${ORV_PACKAGE_DIR}")
