# Strict warnings for the project's own targets (not for third-party code); errors with KIV_WERROR.
# With clang also its thread-safety analysis of the annotated mutexes (ThreadSafety.h), lock order included (acquired_before is checked only with -Wthread-safety-beta).
function(kiv_strict_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>
        $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety-beta>
        $<$<BOOL:${KIV_WERROR}>:-Werror>)
endfunction()
