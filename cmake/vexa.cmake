include(GoogleTest)

# vexa_library(<folder> SOURCES ... [PUBLIC_LIBS ...])
# Every folder is one static library named vexa_<folder>; includes are
# written as "<folder>/<header>.h" from the source root.
function(vexa_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS" ${ARGN})
  add_library(vexa_${folder} STATIC ${ARG_SOURCES})
  target_include_directories(vexa_${folder} PUBLIC ${PROJECT_SOURCE_DIR} ${VEXA_GENERATED_DIR})
  target_link_libraries(vexa_${folder} PUBLIC ${ARG_PUBLIC_LIBS})
endfunction()

# Test cases that run a program named like the main application (or ask
# whether one runs) must not overlap: they share this lock.
set(VEXA_MAIN_APP_LOCK "vexa_main_application_name")

# vexa_test(<name> SOURCES ... LIBS ... [ENV ...] [LABELS ...] [RESOURCE_LOCK ...])
# A GoogleTest executable whose cases become CTest tests.
function(vexa_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${VEXA_GENERATED_DIR})
  target_compile_definitions(${name} PRIVATE
    VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEXA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VEXA_DEV_RELEASE_KEY="${VEXA_DEV_RELEASE_KEY}")
  # The discovery script flattens its PROPERTIES into one list, so a second
  # label, variable or lock would become a property name of its own. They are
  # set afterwards instead, on the tests it found, by a file ctest includes
  # after the discovery's.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  set(settings "")
  foreach(property ENV LABELS RESOURCE_LOCK)
    if(ARG_${property})
      set(ctest_property ${property})
      if(property STREQUAL "ENV")
        set(ctest_property ENVIRONMENT)
      endif()
      string(APPEND settings " ${ctest_property} [==[${ARG_${property}}]==]")
    endif()
  endforeach()
  if(settings)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${settings})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  endif()
endfunction()
