# What `cmake --install` lays out: the API headers, the platform library, the driver's bundle beside it with its
# resources, the compiler's folder, and a package file with which `find_package(NuvraW9X)` finds them all.
#
#   include/nuvra/                          the API
#   lib/libnuvra.so                         the one library that applications link
#   lib/ZVKNuvraW9X.bundle/ZVKNuvraW9X      the driver module, which the runtime loads from beside its library
#   lib/ZVKNuvraW9X.bundle/Resources/       the driver programs' files and the shader runtime
#   lib/ZVKCompiler/                        what names the compiler's build
#   lib/cmake/NuvraW9X/                     the package file

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(W9X_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NuvraW9X)

install(TARGETS nuvra EXPORT NuvraW9XTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/nuvra DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The runtime finds the bundle, and the compiler's folder, by the path of its own library, so all three share a folder.
install(TARGETS ZVKNuvraW9X LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/ZVKNuvraW9X.bundle)
install(DIRECTORY ${W9X_BUNDLE_DIR}/Resources DESTINATION ${CMAKE_INSTALL_LIBDIR}/ZVKNuvraW9X.bundle)
install(DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/ZVKCompiler DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The module needs the platform library, which lies one folder up.
set_target_properties(ZVKNuvraW9X PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(EXPORT NuvraW9XTargets NAMESPACE NuvraW9X:: DESTINATION ${W9X_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/NuvraW9XConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/NuvraW9XConfig.cmake INSTALL_DESTINATION ${W9X_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NuvraW9XConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NuvraW9XConfig.cmake ${PROJECT_BINARY_DIR}/NuvraW9XConfigVersion.cmake
        DESTINATION ${W9X_PACKAGE_DIR})
