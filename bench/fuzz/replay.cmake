# The fuzz targets in the main build: each is compiled with the main build's compiler and
# flags (no libFuzzer) and linked with replay_main.cpp into `<target>_replay`, a program that
# feeds every file of its checked-in corpus (corpus/<target>/) to the target once. ctest runs
# them as `<target>_corpus`, so a target that no longer compiles fails the build, and an
# input that once passed and now crashes, aborts or throws fails a test.
set(ORVALO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(orvalo_fuzz_replay OBJECT ${ORVALO_FUZZ_DIR}/replay_main.cpp)

file(GLOB ORVALO_FUZZ_TARGETS CONFIGURE_DEPENDS ${ORVALO_FUZZ_DIR}/targets/*.cpp)
foreach(src ${ORVALO_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name}_replay ${src})
  target_include_directories(${name}_replay PRIVATE ${ORVALO_FUZZ_DIR})
  target_link_libraries(${name}_replay PRIVATE orvalo_fuzz_replay orvalo_core)
  add_test(NAME ${name}_corpus COMMAND ${name}_replay ${ORVALO_FUZZ_DIR}/corpus/${name})
  set_tests_properties(${name}_corpus PROPERTIES LABELS unit)
endforeach()
