# The Windows build's dependencies. Debian has no MinGW builds of OpenSSL,
# libcurl or Thrift: crypto and HTTP use the system's CNG and
# WinHTTP, and Boost (header-only parts), nlohmann-json and Thrift's headers
# come from the build machine's /usr/include, through a folder that holds
# links to those three trees only (never the rest of /usr/include). The
# Thrift runtime pieces the generated code needs are the library's own
# (src/payload/thrift_runtime_windows.cpp), and cmake/windows/include holds
# the Thrift configuration header for this platform.
set(TARVO_DEBIAN_INCLUDE_DIR ${PROJECT_BINARY_DIR}/debian-include)
file(MAKE_DIRECTORY ${TARVO_DEBIAN_INCLUDE_DIR})
foreach(tree boost thrift nlohmann)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: run scripts/deps.sh --windows")
  endif()
  if(NOT EXISTS ${TARVO_DEBIAN_INCLUDE_DIR}/${tree})
    file(CREATE_LINK /usr/include/${tree} ${TARVO_DEBIAN_INCLUDE_DIR}/${tree} SYMBOLIC)
  endif()
endforeach()
set(TARVO_WINDOWS_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/cmake/windows/include ${TARVO_DEBIAN_INCLUDE_DIR})

# The names the Linux build gets from find_package and pkg-config.
set(Boost_INCLUDE_DIRS ${TARVO_WINDOWS_INCLUDE_DIRS})
add_library(Boost::date_time INTERFACE IMPORTED)
target_include_directories(Boost::date_time SYSTEM INTERFACE ${TARVO_WINDOWS_INCLUDE_DIRS})
add_library(PkgConfig::THRIFT INTERFACE IMPORTED)
target_include_directories(PkgConfig::THRIFT SYSTEM INTERFACE ${TARVO_WINDOWS_INCLUDE_DIRS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${TARVO_WINDOWS_INCLUDE_DIRS})

# Windows finds a program's DLLs beside it: the DLL, the examples and the
# tests all go to one folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
