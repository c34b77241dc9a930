# SQLCipher through pkg-config ("sqlcipher"), as the imported target SQLCipher::SQLCipher.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
if(NOT TARGET SQLCipher::SQLCipher)
    add_library(SQLCipher::SQLCipher ALIAS PkgConfig::SQLCIPHER)
endif()
# OpenSSL, the cipher under Debian's SQLCipher: the SQL layer sets how it shuts down.
pkg_check_modules(LIBCRYPTO IMPORTED_TARGET libcrypto)
