# Strict warnings for the project's own targets (not for third-party code); errors with KIV_WERROR.
# With clang also its thread-safety analysis of the annotated mutexes (ThreadSafety.h).
function(kiv_strict_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>
        $<$<BOOL:${KIV_WERROR}>:-Werror>)
endfunction()
