# arvex_add_test(NAME n SOURCES ... [LIBS ...] [LABELS ...] [ENV VAR=value ...])
# One GoogleTest executable; every test case becomes a ctest test with the labels given
# (unit, integration, e2e, gui, linux). Tests labelled linux are not built for Windows.
function(arvex_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(WIN32 AND "linux" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(WIN32)
    # Under Wine, one ctest test per executable: discovering the cases would start Wine
    # for every executable at build time and for every case at test time.
    list(APPEND T_LABELS windows)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${T_ENV}")
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${T_ENV}")
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(arvex_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
