# The core library `orvalo_core`: every source under src/ but main.cpp, the build's identity
# and the embedded API documentation page, with the libraries they use. Both the main build
# and the fuzzing build (bench/fuzz) include this file, so they compile the same sources and
# a new folder under src/ reaches both. The includer chooses the compiler and any
# sanitizer flags before including it.
get_filename_component(ORVALO_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(Snappy REQUIRED)
find_package(zstd REQUIRED)
find_package(restinio REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

# Everything but main() lives in one library that the binaries and the tests link.
file(GLOB_RECURSE ORVALO_CORE_SOURCES CONFIGURE_DEPENDS ${ORVALO_ROOT}/src/*.cpp)
list(REMOVE_ITEM ORVALO_CORE_SOURCES ${ORVALO_ROOT}/src/main.cpp)
add_library(orvalo_core STATIC ${ORVALO_CORE_SOURCES})
target_include_directories(orvalo_core PUBLIC ${ORVALO_ROOT}/src)
target_compile_options(orvalo_core PRIVATE -Wall -Wextra)
target_link_libraries(orvalo_core PUBLIC
  nlohmann_json::nlohmann_json CLI11::CLI11 fmt::fmt yaml-cpp CURL::libcurl
  LibArchive::LibArchive Snappy::snappy PkgConfig::BROTLIDEC PkgConfig::LZ4
  PkgConfig::MARIADB restinio::restinio Threads::Threads)

# The build's identity (version, commit, build type), regenerated at every build.
set(ORVALO_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
set(ORVALO_BUILD_TYPE_TEXT "${CMAKE_BUILD_TYPE}")
if(ORVALO_SANITIZE)
  string(APPEND ORVALO_BUILD_TYPE_TEXT "+${ORVALO_SANITIZE}")
endif()
add_custom_target(orvalo_build_info
  COMMAND ${CMAKE_COMMAND} -DOUT=${ORVALO_BUILD_INFO_CPP} -DVERSION=${PROJECT_VERSION}
          -DBUILD_TYPE=${ORVALO_BUILD_TYPE_TEXT} -DSOURCE_DIR=${ORVALO_ROOT}
          -P ${ORVALO_ROOT}/cmake/BuildInfo.cmake
  BYPRODUCTS ${ORVALO_BUILD_INFO_CPP}
  COMMENT "Recording the build's version and commit"
  VERBATIM)
target_sources(orvalo_core PRIVATE ${ORVALO_BUILD_INFO_CPP})
add_dependencies(orvalo_core orvalo_build_info)

# The API documentation page, fetched by the build and compiled into orvalo_core.
include(${ORVALO_ROOT}/cmake/EmbeddedDocs.cmake)
