# A cross-build cannot use the build machine's include directory (its C
# library headers would shadow the target's), but header-only libraries
# installed there serve any target: each is linked into a directory of its
# own in the build tree and offered under its usual target name.
find_path(VELL_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(vell_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${vell_host_headers}")
file(CREATE_LINK "${VELL_NLOHMANN_JSON_INCLUDE}/nlohmann" "${vell_host_headers}/nlohmann" SYMBOLIC)
add_library(vell_nlohmann_json INTERFACE)
target_include_directories(vell_nlohmann_json SYSTEM INTERFACE "${vell_host_headers}")
add_library(nlohmann_json::nlohmann_json ALIAS vell_nlohmann_json)
