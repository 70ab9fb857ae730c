# What an installed tree holds: the two libraries, the public headers under include/filewatch,
# a relocatable CMake package and a pkg-config file for each library (the command installs
# itself from agent/cli).
include(CMakePackageConfigHelpers)

# Source header = its place under include/filewatch. Nothing of the command, the tests or the
# stand-in's internals: what an agent needs to call the facade, the engine and the drivers, and
# the declarations of the services it must provide.
set(FILEWATCH_PUBLIC_HEADERS
  filewatch/FileWatch.h=FileWatch.h
  filewatch/FileWatchEventHandler.h=FileWatchEventHandler.h
  filewatch/FileWatchPrivate.h=FileWatchPrivate.h
  inotify/InotifyUtil.h=inotify/InotifyUtil.h
  fanotify/IProcFileDriver.h=fanotify/IProcFileDriver.h
  fanotify/FanotifyDriver.h=fanotify/FanotifyDriver.h
  fanotify/FanotifyHost.h=fanotify/FanotifyHost.h
  fanotify/FanotifyContainer.h=fanotify/FanotifyContainer.h
  host/Container.h=host/Container.h
  host/Singleton.h=host/Singleton.h
  host/System.h=host/System.h
  host/zul.h=host/zul.h
  base/ThreadSafety.h=base/ThreadSafety.h
  base/Mutex.h=base/Mutex.h
  agent/ContainerServices.h=agent/ContainerServices.h)

set(stage_dir ${PROJECT_BINARY_DIR}/include)
set(stage_sources "")
foreach(pair IN LISTS FILEWATCH_PUBLIC_HEADERS)
  string(REGEX REPLACE "=.*" "" src "${pair}")
  list(APPEND stage_sources ${PROJECT_SOURCE_DIR}/${src})
endforeach()
string(REPLACE ";" "|" stage_arg "${FILEWATCH_PUBLIC_HEADERS}")
add_custom_command(OUTPUT ${stage_dir}/stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAGE_DIR=${stage_dir} "-DHEADERS=${stage_arg}"
    -P ${CMAKE_CURRENT_LIST_DIR}/StagePublicHeaders.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${stage_dir}/stamp
  DEPENDS ${stage_sources} ${CMAKE_CURRENT_LIST_DIR}/StagePublicHeaders.cmake
  COMMENT "Staging the public headers"
  VERBATIM)
add_custom_target(filewatch_public_headers ALL DEPENDS ${stage_dir}/stamp)

# In a parent project (add_subdirectory) the same names as from the installed package.
add_library(filewatch::filewatch ALIAS filewatch)
add_library(filewatch::agent ALIAS filewatch_agent)
set_target_properties(filewatch_agent PROPERTIES EXPORT_NAME agent)

install(TARGETS filewatch filewatch_agent EXPORT filewatchTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${stage_dir}/filewatch DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/filewatch)
install(EXPORT filewatchTargets NAMESPACE filewatch:: DESTINATION ${cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/filewatchConfig.cmake.in
  ${PROJECT_BINARY_DIR}/filewatchConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/filewatchConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/filewatchConfig.cmake ${PROJECT_BINARY_DIR}/filewatchConfigVersion.cmake
  DESTINATION ${cmake_dir})

# The .pc files find their prefix from their own place, so the tree works wherever it is put
# (cmake --install --prefix, a moved directory); a distribution's package under /usr names its
# prefix plainly, as the system's other .pc files do (PKG_CONFIG_SYSROOT_DIR serves an unpacked
# copy).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(FILEWATCH_PC_PREFIX /usr)
else()
  string(REGEX REPLACE "[^/]+" ".." pc_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(FILEWATCH_PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
foreach(pc filewatch filewatch-agent)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
