# FlatBuffers schemas become headers in the build folder. The library is used through its headers alone.

find_program(FLATC flatc REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_path(FLATBUFFERS_HEADERS flatbuffers.h PATH_SUFFIXES flatbuffers REQUIRED NO_CMAKE_FIND_ROOT_PATH
          PATHS /usr/include /usr/local/include)

# A cross build may use the host's FlatBuffers headers but none of its others, so only that folder is linked in.
set(W9X_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${W9X_GENERATED_DIR}/schemas)
file(CREATE_LINK ${FLATBUFFERS_HEADERS} ${W9X_GENERATED_DIR}/flatbuffers SYMBOLIC)

# Makes "schemas/<name>_generated.h" of each schemas/<name>.fbs of this folder. It runs when the build is configured,
# so that no target has to wait for it; a changed schema configures the build again.
function(w9x_schemas)
    file(GLOB schemas CONFIGURE_DEPENDS schemas/*.fbs)
    foreach(schema ${schemas})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${schema})
        execute_process(COMMAND ${FLATC} --cpp --scoped-enums --gen-object-api --no-warnings
                                -o ${CMAKE_CURRENT_BINARY_DIR} ${schema} COMMAND_ERROR_IS_FATAL ANY)
        cmake_path(GET schema STEM name)
        file(COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/${name}_generated.h
             ${W9X_GENERATED_DIR}/schemas/${name}_generated.h ONLY_IF_DIFFERENT)
    endforeach()
endfunction()
