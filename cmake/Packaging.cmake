# Installation of the library and the command, included at the end of the top-level
# CMakeLists.txt (every target exists by then).

include(${CMAKE_CURRENT_LIST_DIR}/Hardening.cmake)
