# KIV_SANITIZE selects a sanitizer build for every target of the project.
if(KIV_SANITIZE)
    set(_kiv_flags "")
    foreach(s IN LISTS KIV_SANITIZE)
        list(APPEND _kiv_flags "-fsanitize=${s}")
    endforeach()
    # -g1 (after the build type's -g, so it wins) keeps functions, files and lines in the reports at a
    # third of the compile time of full debug information.
    list(APPEND _kiv_flags -fno-omit-frame-pointer -g1)
    if("undefined" IN_LIST KIV_SANITIZE)
        list(APPEND _kiv_flags -fno-sanitize-recover=undefined)
    endif()
    add_compile_options(${_kiv_flags})
    add_link_options(${_kiv_flags})
    message(STATUS "Sanitizers: ${KIV_SANITIZE}")
endif()
