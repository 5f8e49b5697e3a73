# Each source folder is one target, made of the .cpp files that lie in it.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

# The runtime looks for the driver's bundle beside its own library.
set(W9X_BUNDLE_DIR ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/ZVKNuvraW9X.bundle)

function(w9x_folder_sources out)
    file(GLOB sources CONFIGURE_DEPENDS *.cpp)
    set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Adds this folder to the platform library.
function(w9x_platform_folder)
    w9x_folder_sources(sources)
    target_sources(nuvra PRIVATE ${sources})
endfunction()

# Makes this folder the target zvk_<name>, a piece of the driver. Linking it brings its objects, and those of the
# folders named in USES.
function(w9x_driver_folder name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" USES)
    add_library(zvk_${name} INTERFACE)
    target_link_libraries(zvk_${name} INTERFACE zvk_headers ${arg_USES})
    target_link_libraries(zvk_driver INTERFACE zvk_${name})

    w9x_folder_sources(sources)
    if(sources)
        add_library(zvk_${name}_objects OBJECT ${sources})
        set_target_properties(zvk_${name}_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
        target_link_libraries(zvk_${name}_objects PRIVATE zvk_headers)
        target_sources(zvk_${name} INTERFACE $<TARGET_OBJECTS:zvk_${name}_objects>)
    endif()
endfunction()

# Makes this folder the test program <name>_test, linked with the targets that follow the name.
function(w9x_test_folder name)
    w9x_folder_sources(sources)
    if(NOT sources)
        return()
    endif()
    add_executable(${name}_test ${sources})
    target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_test PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test TEST_PREFIX ${name}. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()
