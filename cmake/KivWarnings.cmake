# Strict warnings for the project's own targets (not for third-party code); errors with KIV_WERROR.
function(kiv_strict_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${KIV_WERROR}>:-Werror>)
endfunction()
