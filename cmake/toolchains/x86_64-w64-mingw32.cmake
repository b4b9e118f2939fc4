# Windows x86-64 from Debian: mingw-w64 with the posix thread model (std::jthread and stop
# tokens need it), static runtime, tests run through Wine.
#
# Dependencies built for Windows (libsodium, GoogleTest, nlohmann-json) live in one prefix
# outside the clone, made by scripts/windows-deps and passed as NESTORA_WINDOWS_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix)
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix)

if(NOT NESTORA_WINDOWS_DEPS)
  set(NESTORA_WINDOWS_DEPS "$ENV{NESTORA_WINDOWS_DEPS}")
endif()
# try_compile loads this file again in the same process: hand it the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NESTORA_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${NESTORA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks only at the Windows prefix, never at the build machine's libraries.
if(NESTORA_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${NESTORA_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# No mingw DLLs beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian installs the 64-bit loader here, not on PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
