# Warnings and sanitizers shared by every native target of the project.
add_library(corvane_build_flags INTERFACE)
target_compile_options(corvane_build_flags INTERFACE -Wall -Wextra -Wpedantic)
if(CORVANE_WERROR)
  target_compile_options(corvane_build_flags INTERFACE -Werror)
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Compressed debug sections: the sanitizer build is the largest on disk, and
  # its reports still name files and lines.
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(CORVANE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "CORVANE_FUZZ needs clang (use the fuzz preset)")
endif()
