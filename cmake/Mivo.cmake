# Build helpers shared by every folder.
#
#   mivo_library(NAME SOURCES a.cpp b.cpp DEPS other_lib ...)
#       a static library; DEPS are linked PUBLIC.
#   mivo_test(NAME LABEL unit|integration|e2e|gui SOURCES x_test.cpp DEPS lib ...)
#       a GoogleTest binary registered with CTest under LABEL.
#   mivo_add_subdirs(DIR)
#       adds every direct sub-folder of DIR that has a CMakeLists.txt,
#       so a new folder needs no edit of its parent.

function(mivo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

function(mivo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "LABEL;SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Remember the test binary under each of its labels, so the sanitizer builds
  # can build just the binaries they run (see scripts/test.sh).
  foreach(label ${A_LABEL})
    set_property(GLOBAL APPEND PROPERTY MIVO_TESTS_${label} ${name})
  endforeach()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT})
  # Labels are set after discovery: a list of several ("unit;tsan") does not
  # survive gtest_discover_tests' PROPERTIES.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABEL}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

function(mivo_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child}
       AND EXISTS ${dir}/${child}/CMakeLists.txt
       AND NOT child MATCHES "^(build.*|\\..*)$")
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Writes build/test-targets-<label>.txt, one test binary a line, for every label.
function(mivo_write_test_lists)
  foreach(label unit integration e2e gui tsan)
    get_property(names GLOBAL PROPERTY MIVO_TESTS_${label})
    list(JOIN names "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/test-targets-${label}.txt "${text}\n")
  endforeach()
endfunction()
