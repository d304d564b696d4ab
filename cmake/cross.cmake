# Cross build for one row of scripts/targets.txt, named by -DTARVEX_TARGET=NAME,
# with Debian's cross compiler for its triplet (g++-TRIPLET), whose defaults
# set the code: ARMv7-A, VFPv3-D16, Thumb-2, hard-float for armhf; ARMv8-A
# for arm64.
if(NOT TARVEX_TARGET)
  message(FATAL_ERROR "cross.cmake needs -DTARVEX_TARGET=NAME, a row of scripts/targets.txt")
endif()
# try_compile reads this file again in a project of its own, without our cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVEX_TARGET)
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../scripts/targets.txt" tarvex_row REGEX "^${TARVEX_TARGET}[ \t]")
if(NOT tarvex_row)
  message(FATAL_ERROR "no target ${TARVEX_TARGET} in scripts/targets.txt")
endif()
string(REGEX REPLACE "[ \t]+" ";" tarvex_row "${tarvex_row}")
list(GET tarvex_row 1 tarvex_triplet)
list(GET tarvex_row 2 tarvex_processor)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${tarvex_processor})
set(CMAKE_C_COMPILER ${tarvex_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${tarvex_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${tarvex_triplet})

# Programs run on the build machine; libraries and headers come from the
# cross toolchain. Header-only packages (nlohmann-json) are architecture-free,
# so their CMake configs are found on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${tarvex_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
