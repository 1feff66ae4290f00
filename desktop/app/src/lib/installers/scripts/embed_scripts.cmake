# cmake -DSCRIPTS=<folder> -DOUT=<file.cpp> -P embed_scripts.cmake
# Writes the installer scripts into a C++ source, each prefixed with the shared
# download helpers, so the program carries them as text.
file(READ ${SCRIPTS}/download.sh download)
file(READ ${SCRIPTS}/cli_install.sh cli)
file(READ ${SCRIPTS}/skills_install.sh skills)
set(delim "corvane_sh")
foreach(text IN ITEMS download cli skills)
  string(FIND "${${text}}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "a script holds the raw-string delimiter")
  endif()
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from src/lib/installers/scripts by embed_scripts.cmake.
#include \"installers/installer_scripts.h\"

namespace corvane::app::installers {

std::string_view cli_install_script() {
  return R\"${delim}(${download}${cli})${delim}\";
}

std::string_view skills_install_script() {
  return R\"${delim}(${download}${skills})${delim}\";
}

}  // namespace corvane::app::installers
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
