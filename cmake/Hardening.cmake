# Project-wide compile and link flags. Applied through an interface library so that
# third-party headers (pulled in as SYSTEM) do not trip -Werror.
add_library(ct_project_options INTERFACE)
target_compile_options(ct_project_options INTERFACE
  -Wall -Wextra -Werror -Wno-missing-field-initializers
  -fstack-protector-strong
  $<$<NOT:$<BOOL:${CT_SANITIZE}>>:-D_FORTIFY_SOURCE=2>
  # Each function and object in a section of its own, so that a program linked with
  # --gc-sections leaves out what it never reaches (ct-hook, which starts for every tool call;
  # the sanitizer builds link it whole).
  $<$<NOT:$<BOOL:${CT_SANITIZE}>>:-ffunction-sections>
  $<$<NOT:$<BOOL:${CT_SANITIZE}>>:-fdata-sections>
)
# Position-independent programs, except in the sanitizer builds: there the sanitizers' metadata
# holds millions of pointers that a position-independent program relocates at every start
# (a quarter of a second and 300 MB for each of the thousands of test processes and the
# programs the whole-program tests start), while a build for testing gains nothing from
# address-space randomisation of its own image.
target_link_options(ct_project_options INTERFACE -Wl,-z,relro,-z,now $<IF:$<BOOL:${CT_SANITIZE}>,-no-pie,-pie>)
# Optimising GCC 12 reports Asio's coroutine frames, which bring their own matching operator
# new and delete, as freed by a mismatched operator delete; the sanitizer builds (unoptimised)
# keep the warning, and AddressSanitizer checks every real pairing at run time.
target_compile_options(ct_project_options INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-mismatched-new-delete>)

# Sanitizer reports need file and line, which line tables give; full debug information
# makes each object half as large again and its compilation a fifth slower.
set(CT_SANITIZE_DEBUG_INFO "-g1" CACHE STRING "Debug information level of sanitizer builds")

if(CT_SANITIZE)
  target_compile_options(ct_project_options INTERFACE ${CT_SANITIZE_DEBUG_INFO})
  # clang 14's function check cannot emit coroutines ("Cannot represent a difference across
  # sections"), so clang builds (the fuzzing build) leave that one check out.
  target_compile_options(ct_project_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
    $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  # GCC gives every global, each string literal and each sanitizer check's static record among
  # them, a red zone and a registration record: three quarters of each executable's data
  # (hundreds of megabytes), which every test process pages in and registers as it starts, and
  # every staged install copies. Heap, stack and use-after-free checks stay; overflows of
  # global objects go unchecked in the sanitizer builds.
  target_compile_options(ct_project_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:--param=asan-globals=0>)
  target_link_options(ct_project_options INTERFACE -fsanitize=address,undefined)
else()
  # _FORTIFY_SOURCE needs optimisation; keep at least -O1 in debug builds.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(ct_project_options INTERFACE -O1)
  endif()
endif()

# Every C++ file sees the declarations of the JSON instantiations that ct-base compiles once.
target_include_directories(ct_project_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(ct_project_options INTERFACE
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/src/ct-base/json_instances.hpp>")

if(CT_TEST_HOOKS)
  target_compile_definitions(ct_project_options INTERFACE CT_TEST_HOOKS=1)
endif()

# A module's files share the standard library, nlohmann-json and Asio, whose templates each
# translation unit instantiates again; compiled in batches they are instantiated once a batch.
# Both builds batch alike, so the tests run the objects that ship. Names of a file's anonymous
# namespace are therefore unique within its module. -DCT_UNITY_SOURCES=OFF for one-file edits.
# Batches of sixteen library files and twenty-four test files took a sixth to a fifth less
# compiler time in all than eight and twelve (ct_mcp, test_ct_cli and test_ct_relay_client: 985 s
# against 1208 s; ct_remote, test_ct_remote and ct_relay_client: 1485 s against 1766 s, the test
# suites gaining most), which is what a build on two cores waits for; a machine with many cores
# loses a little of its spread over them.
option(CT_UNITY_SOURCES "Compile each module library in batches of files" ON)
set(CT_UNITY_SOURCE_BATCH_SIZE 16 CACHE STRING "Files in one batch of a module library")
set(CT_UNITY_BATCH_SIZE 24 CACHE STRING "Files in one batch of a test suite")
# A build folder that holds the earlier sizes (8 and 12) moves to the new ones, once; any other
# size given with -D is kept.
if(NOT CT_UNITY_BATCH_SIZES_OF STREQUAL "16/24")
  if(CT_UNITY_SOURCE_BATCH_SIZE EQUAL 8)
    set_property(CACHE CT_UNITY_SOURCE_BATCH_SIZE PROPERTY VALUE 16)
  endif()
  if(CT_UNITY_BATCH_SIZE EQUAL 12)
    set_property(CACHE CT_UNITY_BATCH_SIZE PROPERTY VALUE 24)
  endif()
  set(CT_UNITY_BATCH_SIZES_OF "16/24" CACHE INTERNAL "The default batch sizes this build folder has taken")
endif()

# ct_add_library(name SOURCES ... DEPS ...): a module library with the project options.
function(ct_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(CT_UNITY_SOURCES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CT_UNITY_SOURCE_BATCH_SIZE})
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ct_project_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# ct_add_program(name SOURCES ... DEPS ...): an installed program written to build/bin.
function(ct_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ct_project_options ${ARG_DEPS})
endfunction()

# The test files of a suite share GoogleTest, nlohmann-json, Asio and the test fixtures, whose
# instantiations a translation unit emits again for each file; compiled in batches they are
# emitted once a batch. Twelve files a batch compiled the suites a quarter to a third faster than
# six, and twenty-four faster again (see CT_UNITY_SOURCE_BATCH_SIZE above). A developer who edits
# one test file at a time can build with -DCT_UNITY_TESTS=OFF.
option(CT_UNITY_TESTS "Compile each test suite in batches of files" ON)

# A batch compiled with the sanitizers takes up to about 3.4 GB (the relay client's batch of its
# link and transport files; test batches up to 2.6 GB), so on a machine with many cores and less
# memory than 3.5 GB a core, Ninja runs at most one compilation per 3.5 GB.
cmake_host_system_information(RESULT CT_MEMORY_MIB QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR CT_COMPILE_JOBS "${CT_MEMORY_MIB} / 3584")
if(CT_COMPILE_JOBS LESS 1)
  set(CT_COMPILE_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS ct_compile=${CT_COMPILE_JOBS})
set(CMAKE_JOB_POOL_COMPILE ct_compile)

# ct_add_test_suite(name [WHOLE_PROGRAM] [WHOLE_PROGRAM_TESTS filter] SOURCES ... DEPS ...): one
# GoogleTest executable per module. WHOLE_PROGRAM marks a suite whose tests start staged programs,
# WHOLE_PROGRAM_TESTS (a GoogleTest filter, such as "Fixture.*:Other.*") the tests of a module's
# suite that do: each such test takes a slot of the resource "whole_program", of which
# scripts/test.sh offers only a few, because a crowd of them shares one disk: every staged install
# is a copy of the programs (gigabytes in the sanitizer build), and their fsyncs then wait behind
# each other's for seconds (longer than the programs' own answer limits). A plain `ctest` run
# ignores the resource.
function(ct_add_test_suite name)
  cmake_parse_arguments(ARG "WHOLE_PROGRAM" "WHOLE_PROGRAM_TESTS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(CT_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CT_UNITY_BATCH_SIZE})
    # GCC warns when a header's template holds a type of the main file's anonymous namespace,
    # and in a batch no test file is the main file, so every such use would be reported.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(${name} PRIVATE ct_project_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    CT_BUILD_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    CT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_WHOLE_PROGRAM)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_GROUPS "whole_program:1")
  elseif(ARG_WHOLE_PROGRAM_TESTS)
    gtest_discover_tests(${name} TEST_FILTER "${ARG_WHOLE_PROGRAM_TESTS}" DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 RESOURCE_GROUPS "whole_program:1")
    gtest_discover_tests(${name} TEST_FILTER "-${ARG_WHOLE_PROGRAM_TESTS}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# mold links the many test and program executables several times faster than ld.bfd;
# scripts/install-deps.sh installs it, and a machine without it links with the default.
find_program(CT_MOLD mold)
if(CT_MOLD)
  # A program that names its own linker in the property CT_LINKER keeps it.
  target_link_options(ct_project_options INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:CT_LINKER>,>:-fuse-ld=mold>)
endif()
