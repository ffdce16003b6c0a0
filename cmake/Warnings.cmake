# Strict warnings for our own code. Third-party headers (JUCE, nlohmann)
# come in as system includes, so their warnings stay out of the way.
add_library(sv_warnings INTERFACE)
target_compile_options(sv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wformat=2 -Wimplicit-fallthrough
  -Wduplicated-cond -Wlogical-op -Wfloat-conversion -Wmissing-declarations
  $<$<BOOL:${SV_WERROR}>:-Werror>)

# sv_add_library(<name> SOURCES ... [LINK ...])
# Every library of ours gets the same warnings and the project root as include root.
function(sv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE sv_warnings)
endfunction()

# sv_add_test(<name> SOURCES ... [LINK ...] [LABELS ...] [DISPLAY])
# One test executable per area, registered with ctest through GoogleTest's discovery.
function(sv_add_test name)
  cmake_parse_arguments(ARG "DISPLAY" "" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main sv_warnings)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  set(props LABELS "${ARG_LABELS}")
  if(ARG_DISPLAY)
    list(APPEND props ENVIRONMENT "SV_NEEDS_DISPLAY=1")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# sv_thread_tests([<other target>...]), at the end of a test folder's CMakeLists.txt.
# The tests of this folder run more than one thread: they get the ctest label "threads" (which the
# ThreadSanitizer build runs), and the folder's targets, with the others named, join the target
# sv_thread_tests (which that build builds).
function(sv_thread_tests)
  set_property(DIRECTORY APPEND PROPERTY LABELS threads)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  set_property(GLOBAL APPEND PROPERTY SV_THREAD_TEST_TARGETS ${targets} ${ARGN})
endfunction()
