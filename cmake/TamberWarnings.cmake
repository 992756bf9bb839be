# Warnings every target of ours is built with; errors when TAMBER_HELPER_WERROR is on (CI).
add_library(tamber_warnings INTERFACE)
if(MSVC)
  target_compile_options(tamber_warnings INTERFACE /W4 /permissive-)
  if(TAMBER_HELPER_WERROR)
    target_compile_options(tamber_warnings INTERFACE /WX)
  endif()
else()
  target_compile_options(tamber_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wimplicit-fallthrough -Wformat=2)
  if(TAMBER_HELPER_WERROR)
    target_compile_options(tamber_warnings INTERFACE -Werror)
  endif()
  # GCC 12 at -O2 and above reports overlapping copies inside std::string's operator+ that
  # cannot happen (GCC bugs 105329, 105651), which breaks release builds under -Werror.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(tamber_warnings INTERFACE -Wno-restrict)
  endif()
endif()
