# Cross-building for 64-bit Windows with mingw-w64's posix-thread compilers (Debian's
# g++-mingw-w64-x86-64-posix). Give the target Qt with -DCMAKE_PREFIX_PATH=<its prefix>; tests run
# under wine through tools/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triplet x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
