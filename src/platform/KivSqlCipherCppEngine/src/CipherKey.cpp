#include "KivSqlCipherCppEngine/CipherKey.h"

#include <cstdio>

#ifdef KIV_HAVE_OPENSSL
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif

namespace SQLite {

bool readCipherSalt(const std::string& fileName, CipherSalt& salt) {
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (!file) return false;
    const size_t got = std::fread(salt.data(), 1, salt.size(), file);
    std::fclose(file);
    return got == salt.size();
}

bool deriveCipherKey(const QByteArray& passphrase, const CipherSalt& salt, CipherKey& key) {
#ifdef KIV_HAVE_OPENSSL
    return PKCS5_PBKDF2_HMAC(passphrase.constData(), passphrase.size(), salt.data(),
                             static_cast<int>(salt.size()), kCipherKdfIterations, EVP_sha1(),
                             static_cast<int>(key.size()), key.data()) == 1;
#else
    (void)passphrase;
    (void)salt;
    (void)key;
    return false;
#endif
}

std::string rawKeyStatement(const CipherKey& key) {
    static const char kHex[] = "0123456789abcdef";
    std::string text = "PRAGMA key = \"x'";
    text.reserve(text.size() + 2 * key.size() + 4);
    for (unsigned char byte : key) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0xf]);
    }
    text += "'\";";
    return text;
}

void wipeSecret(void* data, size_t size) {
#ifdef KIV_HAVE_OPENSSL
    OPENSSL_cleanse(data, size);
#else
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
#endif
}

}  // namespace SQLite
