# Where the Node-API headers and node-addon-api come from: the installed
# Node.js (its prefix's include/node) and the project's node_modules. Nothing
# is downloaded. A cross build sets NODE_INCLUDE_DIR itself.
set(NODE_INCLUDE_DIR "" CACHE PATH "Directory holding node_api.h")
if(NOT NODE_INCLUDE_DIR)
  find_program(NODE_EXECUTABLE node REQUIRED)
  execute_process(
    COMMAND ${NODE_EXECUTABLE} -p "require('path').resolve(process.execPath, '../../include/node')"
    OUTPUT_VARIABLE node_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(NODE_INCLUDE_DIR ${node_include} CACHE PATH "Directory holding node_api.h" FORCE)
endif()
if(NOT EXISTS ${NODE_INCLUDE_DIR}/node_api.h)
  message(FATAL_ERROR "node_api.h not found in ${NODE_INCLUDE_DIR}: install Node.js's headers "
                      "(Debian: libnode-dev) or set NODE_INCLUDE_DIR")
endif()

set(NODE_ADDON_API_DIR ${PROJECT_SOURCE_DIR}/node_modules/node-addon-api)
if(NOT EXISTS ${NODE_ADDON_API_DIR}/napi.h)
  message(FATAL_ERROR "node-addon-api not found: run 'npm ci --ignore-scripts' first")
endif()

add_library(node_addon_api INTERFACE)
target_include_directories(node_addon_api SYSTEM INTERFACE ${NODE_INCLUDE_DIR} ${NODE_ADDON_API_DIR})
target_compile_definitions(node_addon_api INTERFACE NAPI_VERSION=8 NAPI_CPP_EXCEPTIONS
  NODE_ADDON_API_DISABLE_DEPRECATED)
