# The package's facts that the C and C++ code share, read from
# lib/constants.json (which lib/constants.js gives JavaScript) into a header:
# the target tarvex_constants puts generated/tarvex_constants.h on the path.
# The daemon and the addon use it; the library's public header keeps its own
# values, checked against it when the library is built (ipc/client.c).
set(tarvex_constants_json ${PROJECT_SOURCE_DIR}/lib/constants.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tarvex_constants_json})
file(READ ${tarvex_constants_json} tarvex_constants)

function(tarvex_constant var)
  string(JSON value ERROR_VARIABLE error GET "${tarvex_constants}" ${ARGN})
  if(error)
    message(FATAL_ERROR "lib/constants.json: ${error}")
  endif()
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

tarvex_constant(TARVEX_DEFAULT_SOCKET defaultSocket)
tarvex_constant(TARVEX_SOCKET_PATH_MAX_BYTES socketPathMaxBytes)
tarvex_constant(TARVEX_READ_BUFFER_BYTES readBufferBytes)
tarvex_constant(TARVEX_NAME_MAX_BYTES nameMaxBytes)
tarvex_constant(TARVEX_VALUE_MAX_BYTES valueMaxBytes)
set(TARVEX_STATUS_DEFINES "")
foreach(pair ok:OK invalidArgument:INVALID_ARGUMENT notFound:NOT_FOUND invalidName:INVALID_NAME
    nameTooLong:NAME_TOO_LONG valueTooLong:VALUE_TOO_LONG invalidValue:INVALID_VALUE
    bufferTooSmall:BUFFER_TOO_SMALL storeFull:STORE_FULL versionMismatch:VERSION_MISMATCH
    lostConnection:LOST_CONNECTION)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 macro)
  tarvex_constant(value statuses ${key})
  # As the public header spells the smallest int32_t, which is no C literal.
  if(value STREQUAL "-2147483648")
    set(value "(-2147483647 - 1)")
  endif()
  string(APPEND TARVEX_STATUS_DEFINES "#define TARVEX_STATUS_${macro} (${value})\n")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvex_constants.h.in
  ${PROJECT_BINARY_DIR}/generated/tarvex_constants.h @ONLY)
add_library(tarvex_constants INTERFACE)
target_include_directories(tarvex_constants INTERFACE ${PROJECT_BINARY_DIR}/generated)
