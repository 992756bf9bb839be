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
endif()
