# How a part of the library and a test binary declare what they use.

# zyn_add_part(<part> [GENERATED] [SOURCE_DIRS <dirs>...] [USES <targets>...]
#               [PRIVATE_USES <targets>...])
#
# Makes the object library zyn_<part> of every C and C++ source in the calling
# folder (or in its SOURCE_DIRS, relative to it). Its users see the public
# headers, the folder's own headers and whatever it USES; PRIVATE_USES serve
# the part's own sources only. GENERATED: the part includes code generated
# from the API catalogue.
function(zyn_add_part part)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GENERATED" "" "SOURCE_DIRS;USES;PRIVATE_USES")
  if(NOT arg_SOURCE_DIRS)
    set(arg_SOURCE_DIRS .)
  endif()
  set(globs)
  foreach(dir ${arg_SOURCE_DIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  set(target zyn_${part})
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${arg_USES} PRIVATE ${arg_PRIVATE_USES})
  if(arg_GENERATED)
    add_dependencies(${target} zyn_generated)
    target_include_directories(${target} PUBLIC ${ZYN_GEN_DIR})
  endif()
endfunction()

# zyn_add_gtest(<name> SOURCES <files>... [USES <targets>...] [DEFINES <defs>...]
#               [DEPENDS <targets>...] [PROPERTIES <test properties>...] [NO_DISCOVERY])
#
# Makes a GoogleTest binary of the sources, linked with what it USES, and
# registers each of its tests with CTest (unless NO_DISCOVERY, for binaries
# whose tests are registered in groups). The binary sees the public headers,
# its own folder and the shared test support in tests/support.
function(zyn_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_DISCOVERY" "" "SOURCES;USES;DEFINES;DEPENDS;PROPERTIES")
  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include
                             ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${arg_USES} GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${arg_DEFINES})
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  if(NOT arg_NO_DISCOVERY)
    if(arg_PROPERTIES)
      gtest_discover_tests(${name} PROPERTIES ${arg_PROPERTIES})
    else()
      gtest_discover_tests(${name})
    endif()
  endif()
endfunction()
