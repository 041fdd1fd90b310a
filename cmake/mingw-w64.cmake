# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++, posix threads). Tests run
# under Wine in a private prefix (scripts/wine-run), so `ctest` works on Linux; each is judged
# by GoogleTest's own report (scripts/wine-gtest), since Wine's exit code cannot be trusted.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_kf_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kf_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kf_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_kf_host}-windres)
set(CMAKE_AR ${_kf_host}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_kf_host}-gcc-ranlib-posix CACHE FILEPATH "")

# The Windows libraries scripts/build-mingw-deps builds (outside the clone).
# Found the way the script names it: KF_MINGW_PREFIX, else <cache>/prefix with the cache
# from KF_MINGW_CACHE, else XDG_CACHE_HOME or ~/.cache.
if(DEFINED ENV{KF_MINGW_PREFIX})
  set(KF_MINGW_PREFIX "$ENV{KF_MINGW_PREFIX}")
elseif(DEFINED ENV{KF_MINGW_CACHE})
  set(KF_MINGW_PREFIX "$ENV{KF_MINGW_CACHE}/prefix")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(KF_MINGW_PREFIX "$ENV{XDG_CACHE_HOME}/kelpford-mingw/prefix")
else()
  set(KF_MINGW_PREFIX "$ENV{HOME}/.cache/kelpford-mingw/prefix")
endif()
set(CMAKE_FIND_ROOT_PATH "${KF_MINGW_PREFIX}" /usr/${_kf_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the executables carry everything and need no DLL beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} "${KF_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

get_filename_component(_kf_src "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_kf_src}/scripts/wine-gtest")
