#include "KivSqlCipherCppEngine/CipherKey.h"

#include <sqlite3.h>

#ifdef KIV_HAVE_OPENSSL
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

#include <cstring>

namespace SQLite {

bool readCipherSalt(sqlite3* connection, CipherSalt& salt) {
    if (!connection) return false;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return false;
    // The salt never changes while the file exists (a new passphrase makes a new file), so it is
    // read without a lock; a short read (an empty or new file) fills with zeros and fails.
    return file->pMethods->xRead(file, salt.data(), static_cast<int>(salt.size()), 0) == SQLITE_OK;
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

bool deriveSubKey(const CipherKey& key, const char* label, CipherKey& out) {
#ifdef KIV_HAVE_OPENSSL
    // HMAC-SHA256 gives exactly a key's 32 bytes, written straight into out.
    static_assert(kCipherKeyBytes == 32, "HMAC-SHA256 gives 32 bytes");
    unsigned int length = 0;
    const unsigned char* made =
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(label), std::strlen(label), out.data(), &length);
    if (made && length == out.size()) return true;
    wipeSecret(out.data(), out.size());
    return false;
#else
    (void)key;
    (void)label;
    (void)out;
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
