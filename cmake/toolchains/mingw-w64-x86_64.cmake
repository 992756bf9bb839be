# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread needs). Target libraries come from the MinGW sysroot and from a cache folder
# that scripts/setup-windows.sh fills with a cross build of nghttp2; Boost is used through
# its headers alone, from a folder that holds nothing but a link to them, so that no other
# host header can be picked up by accident.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAMBER_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMBER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMBER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMBER_MINGW_TRIPLET}-windres)

if(DEFINED ENV{TAMBER_WIN_CACHE})
  set(TAMBER_WIN_CACHE "$ENV{TAMBER_WIN_CACHE}")
else()
  set(TAMBER_WIN_CACHE "$ENV{HOME}/.cache/tamber-helper")
endif()

set(TAMBER_BOOST_HEADERS "${TAMBER_WIN_CACHE}/boost-headers")
if(NOT EXISTS "${TAMBER_BOOST_HEADERS}/include/boost" AND EXISTS /usr/include/boost)
  file(MAKE_DIRECTORY "${TAMBER_BOOST_HEADERS}/include")
  file(CREATE_LINK /usr/include/boost "${TAMBER_BOOST_HEADERS}/include/boost" SYMBOLIC)
endif()

set(CMAKE_FIND_ROOT_PATH
  /usr/${TAMBER_MINGW_TRIPLET}
  "${TAMBER_WIN_CACHE}/mingw-nghttp2"
  "${TAMBER_BOOST_HEADERS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files alone (nghttp2's, installed beside its build),
# never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${TAMBER_WIN_CACHE}/mingw-nghttp2/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Boost's own CMake files describe the host's libraries; the headers are all we take.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${TAMBER_BOOST_HEADERS}/include" CACHE PATH "Boost headers for the target")

# Lets CTest run the Windows test executables under Wine.
find_program(TAMBER_WINE wine)
if(TAMBER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TAMBER_WINE}")
endif()
