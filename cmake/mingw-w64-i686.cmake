# Cross-building for 32-bit Windows (where VISA's __stdcall matters) with mingw-w64's posix-thread
# compilers. Used without Qt (-DRQ4076_GUI=OFF) to check the VISA libraries' export tables.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(triplet i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
