# Unity builds: a few files per translation unit, so heavy headers (Qt, Poco, gtest) are parsed once per
# batch instead of once per file. Names in anonymous namespaces must therefore be unique within a target.
option(ZYN_UNITY "Build targets as unity batches" ON)
set(ZYN_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")

function(zyn_unity target)
  if(ZYN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZYN_UNITY_BATCH})
    # A unity source includes each file, so GCC takes a fixture in a file's anonymous namespace for one in a header.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# zyn_exclude_sources(<list var> <folder> <regexes...>): drops the files whose path below <folder>
# (starting with "/") matches one of the regexes. Only the part below the folder is matched, so a
# checkout whose own path holds "/io/" or "/db/" keeps its sources.
function(zyn_exclude_sources var dir)
  set(kept "")
  foreach(file ${${var}})
    file(RELATIVE_PATH relative ${dir} ${file})
    set(excluded FALSE)
    foreach(ex ${ARGN})
      if("/${relative}" MATCHES "${ex}")
        set(excluded TRUE)
      endif()
    endforeach()
    if(NOT excluded)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# zyn_glob_sources(<list var> <patterns> DIRS <folders...> EXCLUDE <regexes...>): the files of every
# folder that match the glob patterns, less the exclusions (matched below each folder).
function(zyn_glob_sources var)
  cmake_parse_arguments(ARG "" "" "PATTERNS;DIRS;EXCLUDE" ${ARGN})
  set(all "")
  foreach(dir ${ARG_DIRS})
    set(globs "")
    foreach(pattern ${ARG_PATTERNS})
      list(APPEND globs ${dir}/${pattern})
    endforeach()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${globs})
    zyn_exclude_sources(found ${dir} ${ARG_EXCLUDE})
    list(APPEND all ${found})
  endforeach()
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# zyn_add_library(<target> [QT] DIR <folders...> LIBS <public libs...>)
# Sources are every .cpp/.h/.qrc under the folders, so adding a file needs no CMake edit.
function(zyn_add_library target)
  cmake_parse_arguments(ARG "QT" "" "DIR;LIBS;EXCLUDE" ${ARGN})
  zyn_glob_sources(sources PATTERNS *.cpp *.h *.qrc DIRS ${ARG_DIR} EXCLUDE ${ARG_EXCLUDE})
  list(FILTER sources INCLUDE REGEX "\\.cpp$|\\.h$|\\.qrc$")
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(NOT cpp)
    # A folder whose code has not landed yet still gives a target to link against.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  zyn_unity(${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  if(ARG_QT)
    set_target_properties(${target} PROPERTIES AUTOMOC ON AUTORCC ON)
  endif()
endfunction()

# zyn_add_test(NAME <target> LABEL <label> [DIR <folders...>] [SOURCES <files...>] LIBS <libs...>)
# A gtest executable with the shared test main, each test run as its own ctest case.
function(zyn_add_test)
  cmake_parse_arguments(ARG "QT" "NAME;LABEL" "DIR;SOURCES;LIBS;EXCLUDE" ${ARGN})
  set(found "")
  zyn_glob_sources(found PATTERNS *.cpp *.h DIRS ${ARG_DIR} EXCLUDE ${ARG_EXCLUDE})
  set(sources ${ARG_SOURCES} ${found})
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(NOT cpp)
    return()
  endif()
  add_executable(${ARG_NAME} ${sources})
  zyn_unity(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE zyn_testsupport ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(ARG_QT)
    set_target_properties(${ARG_NAME} PROPERTIES AUTOMOC ON AUTORCC ON)
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
endfunction()

# zyn_add_bench(NAME <target> SOURCES <files...> LIBS <libs...>): built by the test command, never run by it.
function(zyn_add_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
endfunction()
