// SQLCipher's key for a store of the compatibility-3 format, derived by us instead of by SQLCipher.
//
// SQLCipher 3 turns a passphrase into the page key with PBKDF2-HMAC-SHA1 over the file's salt (its
// first 16 bytes), 64,000 iterations, 32 bytes: about 35 ms of work for every connection keyed with
// the passphrase. Keyed instead with that key in its raw form, PRAGMA key = "x'<64 hex digits>'",
// SQLCipher skips the derivation, reads the salt from the file as before and derives only its
// HMAC key from the raw key (two iterations). The file is the same either way. Nothing here logs,
// stores or copies a key beyond the buffers the caller gives; the caller wipes them.
#pragma once

#include <QByteArray>
#include <array>
#include <cstddef>
#include <string>

struct sqlite3;

namespace SQLite {

constexpr int kCipherSaltBytes = 16;
constexpr int kCipherKeyBytes = 32;
constexpr int kCipherKdfIterations = 64000;

using CipherSalt = std::array<unsigned char, kCipherSaltBytes>;
using CipherKey = std::array<unsigned char, kCipherKeyBytes>;

// The salt at the start of the main database of an open connection, read through the connection's
// own file (SQLite's file handle and its xRead), so that no descriptor of the file is opened and
// closed beside SQLite's: closing one would drop every POSIX lock the process holds on the file.
// Works before the connection is keyed. False when the file is empty or shorter than the salt.
bool readCipherSalt(sqlite3* connection, CipherSalt& salt);

// The raw key SQLCipher 3 derives from passphrase and salt. False when the build has no OpenSSL,
// in which case the caller keys with the passphrase.
bool deriveCipherKey(const QByteArray& passphrase, const CipherSalt& salt, CipherKey& key);

// A key of its own for another file, derived from key with HMAC-SHA256 over label (a fixed text
// that names what the new key is for, so that keys derived for different uses never coincide).
// Cheap (two hashes), and the HMAC's own buffers are wiped. False when the build has no OpenSSL.
bool deriveSubKey(const CipherKey& key, const char* label, CipherKey& out);

// "PRAGMA key = \"x'<64 hex digits>'\";" for the key (the caller wipes the text after use).
std::string rawKeyStatement(const CipherKey& key);

// Overwrites size bytes at data in a way the compiler does not drop.
void wipeSecret(void* data, size_t size);
inline void wipeSecret(std::string& text) {
    if (!text.empty()) wipeSecret(&text[0], text.size());
    text.clear();
}

}  // namespace SQLite
