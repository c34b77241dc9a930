# ICU's common library through pkg-config ("icu-uc"), as the imported target ICU::UC: message
# search folds and cuts text with its normalisers and character properties.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
if(NOT TARGET ICU::UC)
    add_library(ICU::UC ALIAS PkgConfig::ICU_UC)
endif()
