# Fuzz targets for the record deserialisers, the JSON merge of the one-member updates and the
# matching rule of message search, each with a committed seed corpus under fuzz/corpus/<target>/.
#
# KIV_BUILD_FUZZERS=ON (a clang build, see scripts/fuzz) builds them as libFuzzer programs. In every
# other build each target is linked with a small driver instead and replays its corpus as a test
# (FuzzCorpus.<target>), so the seeds and what the fuzzer found stay checked under every sanitizer.
option(KIV_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)

set(_kiv_fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)

if(KIV_BUILD_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "KIV_BUILD_FUZZERS needs clang (libFuzzer)")
    endif()
    # Coverage feedback from the records library and the engine's objects as well as from the
    # targets themselves.
    target_compile_options(KivCommonEngine PRIVATE -fsanitize=fuzzer-no-link)
    target_compile_options(KivDataBaseEngineObjects PRIVATE -fsanitize=fuzzer-no-link)
endif()

function(kiv_fuzz_target name source)
    set(sources ${_kiv_fuzz_dir}/${source})
    if(KIV_BUILD_FUZZERS)
        add_executable(fuzz_${name} ${sources})
        target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    else()
        add_executable(fuzz_${name} ${sources} ${_kiv_fuzz_dir}/ReplayMain.cpp)
        add_test(NAME FuzzCorpus.${name} COMMAND fuzz_${name} ${_kiv_fuzz_dir}/corpus/${name})
        set_tests_properties(FuzzCorpus.${name} PROPERTIES TIMEOUT 120)
    endif()
    # The engine's internal library: its headers, and the objects of the units a target calls.
    target_link_libraries(fuzz_${name} PRIVATE KivDataBaseEngineInternal KivCommonEngine ${KIV_QT}::Core)
    kiv_strict_warnings(fuzz_${name})
endfunction()

kiv_fuzz_target(mentions MentionsFuzzer.cpp)
kiv_fuzz_target(user_config UserConfigFuzzer.cpp)
kiv_fuzz_target(notice_status NoticeStatusFuzzer.cpp)
kiv_fuzz_target(json_merge JsonMergeFuzzer.cpp)
kiv_fuzz_target(search_text SearchTextFuzzer.cpp)
