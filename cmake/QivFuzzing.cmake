# libFuzzer targets (QIV_FUZZ=ON, clang only). Everything of the build is
# compiled with coverage, AddressSanitizer and UndefinedBehaviorSanitizer;
# only the fuzz executables link libFuzzer's main.
#
# qiv_add_fuzzer(<name>
#   SOURCES <files...>
#   LIBS <targets...>
#   SEEDS <script>          Python script run as `<script> <name> <folder>`: writes the seed corpus
# )
# Executables go to <build>/fuzz/bin, seed corpora to <build>/fuzz/seeds/<name>;
# the target qiv_fuzz_targets builds all of them with their seeds.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QIV_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14)")
endif()
if(QIV_SANITIZE)
  message(FATAL_ERROR "QIV_FUZZ brings its own sanitizers; leave QIV_SANITIZE empty")
endif()

set(_qiv_fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
add_compile_options(-fsanitize=fuzzer-no-link ${_qiv_fuzz_flags})
add_link_options(${_qiv_fuzz_flags})

# The seed scripts use Debian's Python and its modules (python3-pil).
set(QIV_FUZZ_PYTHON /usr/bin/python3 CACHE FILEPATH "Python that runs the seed scripts")
set(QIV_FUZZ_BIN_DIR ${CMAKE_BINARY_DIR}/fuzz/bin)
set(QIV_FUZZ_SEED_DIR ${CMAKE_BINARY_DIR}/fuzz/seeds)
add_custom_target(qiv_fuzz_targets)

function(qiv_add_fuzzer name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QIV_FUZZ_BIN_DIR})
  set(_seeds ${QIV_FUZZ_SEED_DIR}/${name})
  get_filename_component(_script ${F_SEEDS} ABSOLUTE)
  add_custom_command(OUTPUT ${_seeds}.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_seeds}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_seeds}
    COMMAND ${QIV_FUZZ_PYTHON} ${_script} ${name} ${_seeds}
    COMMAND ${CMAKE_COMMAND} -E touch ${_seeds}.stamp
    DEPENDS ${_script}
    COMMENT "Seed corpus of ${name}")
  add_custom_target(${name}_seeds DEPENDS ${_seeds}.stamp)
  add_dependencies(qiv_fuzz_targets ${name} ${name}_seeds)
endfunction()
