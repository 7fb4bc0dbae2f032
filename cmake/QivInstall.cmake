# Install rules, CMake packages, pkg-config files and the Debian packages.
#
#   cmake --install <build> --prefix <prefix>        the viewer and the four libraries
#   cpack --config <build>/CPackConfig.cmake          one .deb per library (+ -dev) and the viewer
#
# Each library installs its shared object (versioned, with a SONAME), its public
# headers only, a CMake package `<name>` with the imported target `qiv::<name>`
# and a pkg-config file. The viewer installs its program, desktop entry, icons
# and MIME types.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QIV_SOVERSION ${PROJECT_VERSION_MAJOR})
set(QIV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Debian package names: the runtime package after the SONAME, -dev beside it
# (Debian names allow no underscore).
function(_qiv_component_names lib out_runtime out_dev)
  string(REPLACE "_" "-" _dash "${lib}")
  set(${out_runtime} "lib${_dash}${QIV_SOVERSION}" PARENT_SCOPE)
  set(${out_dev} "lib${_dash}-dev" PARENT_SCOPE)
endfunction()

# Every Debian package carries its copyright file and a compressed changelog.
function(_qiv_install_package_docs pkg component)
  set(_doc ${CMAKE_INSTALL_DATADIR}/doc/${pkg})
  set(_log ${CMAKE_CURRENT_BINARY_DIR}/install/${pkg}/changelog.Debian)
  configure_file(${QIV_PACKAGING_DIR}/changelog.Debian.in ${_log} @ONLY)
  file(ARCHIVE_CREATE OUTPUT ${_log}.gz PATHS ${_log} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9 MTIME 0)
  install(FILES ${QIV_PACKAGING_DIR}/copyright ${_log}.gz DESTINATION ${_doc} COMPONENT ${component})
endfunction()

# qiv_install_library(<target>
#   SUMMARY <one line>  DESCRIPTION <paragraph>   for the Debian packages
#   DEPENDENCIES <find_dependency calls...>      packages the imported target needs
#   PC_REQUIRES <modules>                         Requires of the .pc file (public headers use them)
#   PC_REQUIRES_PRIVATE <modules>  PC_LIBS_PRIVATE <flags>
#   DEV_DEPENDS <Debian dependencies of the -dev package>)
function(qiv_install_library lib)
  cmake_parse_arguments(L "" "SUMMARY;DESCRIPTION;DEV_DEPENDS" "DEPENDENCIES;PC_REQUIRES;PC_REQUIRES_PRIVATE;PC_LIBS_PRIVATE" ${ARGN})
  if(NOT TARGET ${lib})
    return()
  endif()
  set(_src ${PROJECT_SOURCE_DIR}/libs/${lib})
  set(_rt "${lib}-runtime")
  set(_dev "${lib}-dev")

  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${QIV_SOVERSION}
    EXPORT_NAME ${lib})
  # The build tree points at the sources, an installed tree at its include folder.
  get_target_property(_inc ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  set(_iface "")
  foreach(_dir ${_inc})
    if(_dir MATCHES "^${PROJECT_SOURCE_DIR}/")
      list(APPEND _iface "$<BUILD_INTERFACE:${_dir}>")
    else()
      list(APPEND _iface "${_dir}")
    endif()
  endforeach()
  list(APPEND _iface "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_property(TARGET ${lib} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${_iface}")
  add_library(qiv::${lib} ALIAS ${lib})

  install(TARGETS ${lib} EXPORT ${lib}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${_rt} NAMELINK_COMPONENT ${_dev}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # Public headers only: the include/<name>/ folder, nothing of src/.
  install(DIRECTORY ${_src}/include/${lib} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT ${_dev} FILES_MATCHING PATTERN "*.h")

  set(_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/${lib})
  install(EXPORT ${lib}Targets NAMESPACE qiv:: DESTINATION ${_cmakedir} COMPONENT ${_dev})
  string(REPLACE ";" "\n" QIV_PACKAGE_DEPENDENCIES "${L_DEPENDENCIES}")
  set(QIV_PACKAGE_NAME ${lib})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QivPackageConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/install/${lib}Config.cmake
    INSTALL_DESTINATION ${_cmakedir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/install/${lib}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/${lib}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/install/${lib}ConfigVersion.cmake
    DESTINATION ${_cmakedir} COMPONENT ${_dev})

  set(QIV_PC_NAME ${lib})
  string(REPLACE ";" " " QIV_PC_REQUIRES "${L_PC_REQUIRES}")
  string(REPLACE ";" " " QIV_PC_REQUIRES_PRIVATE "${L_PC_REQUIRES_PRIVATE}")
  string(REPLACE ";" " " QIV_PC_LIBS_PRIVATE "${L_PC_LIBS_PRIVATE}")
  set(QIV_PC_DESCRIPTION "${L_SUMMARY}")
  # Relative, so the file stays right under DESTDIR or a moved prefix.
  file(RELATIVE_PATH QIV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" QIV_PC_TO_PREFIX "${QIV_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qiv-library.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/install/${lib}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/${lib}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${_dev})

  _qiv_component_names(${lib} _rt_pkg _dev_pkg)
  _qiv_install_package_docs(${_rt_pkg} ${_rt})
  _qiv_install_package_docs(${_dev_pkg} ${_dev})
  set_property(GLOBAL APPEND PROPERTY QIV_INSTALLED_LIBRARIES ${lib})
  set_property(GLOBAL PROPERTY QIV_SUMMARY_${lib} "${L_SUMMARY}")
  set_property(GLOBAL PROPERTY QIV_DESCRIPTION_${lib} "${L_DESCRIPTION}")
  set_property(GLOBAL PROPERTY QIV_DEV_DEPENDS_${lib} "${L_DEV_DEPENDS}")
endfunction()

function(qiv_install_viewer)
  if(NOT TARGET QIVViewer)
    return()
  endif()
  install(TARGETS QIVViewer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT viewer)
  install(FILES ${QIV_PACKAGING_DIR}/qiv-viewer.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT viewer)
  install(FILES ${QIV_PACKAGING_DIR}/qiv-viewer.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages COMPONENT viewer)
  foreach(size 16 32 48 64 128 256)
    install(FILES ${QIV_PACKAGING_DIR}/icons/${size}x${size}/qiv-viewer.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT viewer)
  endforeach()
  _qiv_install_package_docs(qiv-viewer viewer)
endfunction()

function(qiv_install_finish)
  get_property(_libs GLOBAL PROPERTY QIV_INSTALLED_LIBRARIES)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME qiv)
  set(CPACK_PACKAGE_VENDOR "Mardoxa")
  set(CPACK_PACKAGE_CONTACT "QIV developers <qiv@mardoxa.invalid>")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QIV 3D scanner desktop software")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://qiv.mardoxa.invalid/")
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_STRIP_FILES ON)
  set(_components "")
  foreach(lib ${_libs})
    _qiv_component_names(${lib} _rt_pkg _dev_pkg)
    get_property(_summary GLOBAL PROPERTY QIV_SUMMARY_${lib})
    get_property(_description GLOBAL PROPERTY QIV_DESCRIPTION_${lib})
    get_property(_dev_depends GLOBAL PROPERTY QIV_DEV_DEPENDS_${lib})
    set(_dev_dep "${_rt_pkg} (= ${PROJECT_VERSION}-1)")
    if(_dev_depends)
      string(APPEND _dev_dep ", ${_dev_depends}")
    endif()
    string(TOUPPER "${lib}-runtime" _RT)
    string(TOUPPER "${lib}-dev" _DEV)
    list(APPEND _components ${lib}-runtime ${lib}-dev)
    set(CPACK_DEBIAN_${_RT}_PACKAGE_NAME ${_rt_pkg})
    # Our own shlibs file and an ldconfig trigger (no ldconfig calls in maintainer scripts).
    set(_control ${PROJECT_BINARY_DIR}/install/${_rt_pkg}-control)
    file(MAKE_DIRECTORY ${_control})
    file(WRITE ${_control}/shlibs "lib${lib} ${QIV_SOVERSION} ${_rt_pkg} (>= ${PROJECT_VERSION})\n")
    file(WRITE ${_control}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_${_RT}_PACKAGE_CONTROL_EXTRA "${_control}/shlibs;${_control}/triggers")
    set(CPACK_DEBIAN_${_RT}_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
    set(CPACK_DEBIAN_${_DEV}_PACKAGE_NAME ${_dev_pkg})
    set(CPACK_DEBIAN_${_DEV}_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_${_DEV}_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_${_DEV}_PACKAGE_DEPENDS "${_dev_dep}")
    set(CPACK_COMPONENT_${_RT}_DESCRIPTION "${_summary}\n${_description}")
    set(CPACK_COMPONENT_${_DEV}_DESCRIPTION
      "${_summary} (development files)\n${_description}\nThis package holds the headers, the CMake package and the pkg-config\nfile.")
  endforeach()
  if(TARGET QIVViewer)
    list(APPEND _components viewer)
    set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME qiv-viewer)
    set(CPACK_DEBIAN_VIEWER_PACKAGE_SECTION graphics)
    set(CPACK_COMPONENT_VIEWER_DESCRIPTION
      "viewer for 3D scans of the QIV scanner\nOpens, views, converts and organises 3D scans: OBJ, PLY, STL, DAE meshes\nand XYZ point clouds, drawn with OpenGL 3.3, and kept in a scan collection.")
  endif()
  set(CPACK_COMPONENTS_ALL ${_components})
  include(CPack)
endfunction()
