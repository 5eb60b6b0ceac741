# The Windows build's dependencies (cross-compiled with cmake/toolchain-mingw-w64.cmake).
# scripts/install-deps-windows stages them in <build>/_deps: nettle cross-built from
# Debian's source, the header-only libraries linked in from the host's packages. Nothing
# here puts the host's include folder on the cross compiler's path.
set(ARVEX_WINDOWS_DEPS ${PROJECT_BINARY_DIR}/_deps CACHE PATH
    "Dependencies of the Windows build (scripts/install-deps-windows)")
if(NOT EXISTS ${ARVEX_WINDOWS_DEPS}/nettle/lib/libnettle.a)
  message(FATAL_ERROR "No cross-built nettle in ${ARVEX_WINDOWS_DEPS}: run "
                      "scripts/install-deps-windows ${PROJECT_BINARY_DIR} (make windows does)")
endif()

add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                        __USE_MINGW_ANSI_STDIO=1)

add_library(arvex_nettle STATIC IMPORTED GLOBAL)
set_target_properties(arvex_nettle PROPERTIES
  IMPORTED_LOCATION ${ARVEX_WINDOWS_DEPS}/nettle/lib/libnettle.a
  INTERFACE_INCLUDE_DIRECTORIES ${ARVEX_WINDOWS_DEPS}/nettle/include)
add_library(arvex::nettle ALIAS arvex_nettle)

# rapidxml and nlohmann-json: headers only, staged as links in _deps/include.
include_directories(SYSTEM ${ARVEX_WINDOWS_DEPS}/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)

# GoogleTest and GoogleMock from the source Debian's googletest package ships, built with
# the project's compiler (a prebuilt host library cannot link into a Windows program).
# Added before the project's warning flags, which are not its own.
function(arvex_add_googletest)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL
                   SYSTEM)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endfunction()

# Put before a build-tree path handed to a Windows program at build or test time: Wine's Z:
# drive is the Unix root in every prefix.
set(ARVEX_NATIVE_PATH_PREFIX "Z:")
