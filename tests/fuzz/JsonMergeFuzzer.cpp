// Fuzz target: the JSON merge of the one-member updates (mergeJsonMember) with any stored text,
// member name and value. The input is split at its first two NUL bytes into the stored text, the
// name and the value's text; its first byte picks the value's type. The result must be one JSON
// object that holds the member and keeps every other member of a stored object, with its value.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <cstdlib>

#include "JsonMemberMerge.h"

namespace {

QVariant valueOf(char kind, const QString& text) {
    switch (static_cast<unsigned char>(kind) % 7) {
        case 0: return QVariant(text);
        case 1: return QVariant(text.toLongLong());
        case 2: return QVariant(text.toDouble());
        case 3: return QVariant(!text.isEmpty());
        case 4: return QVariant();
        case 5: return QJsonDocument::fromJson(text.toUtf8()).toVariant();
        default: return QVariant(text.toUtf8());
    }
}

// The members, walked, not looked up: Qt 5 sorts the keys of a parsed object in another order than
// its lookup searches them when keys mix characters from U+E000..U+FFFF with ones beyond U+FFFF,
// so value()/contains() can miss a member that is there, and a repeated key can stay twice. The
// last of a repeated key is the one that counts, as in a well-sorted object.
QMap<QString, QJsonValue> members(const QJsonObject& object) {
    QMap<QString, QJsonValue> all;
    for (auto it = object.begin(); it != object.end(); ++it) all.insert(it.key(), it.value());
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArray bytes = QByteArray(reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1));
    const QList<QByteArray> parts = bytes.split('\0');
    const QString stored = QString::fromUtf8(parts.value(0));
    const QString name = QString::fromUtf8(parts.value(1));
    const QVariant value = valueOf(static_cast<char>(data[0]), QString::fromUtf8(parts.value(2)));

    const QString merged = KivEngine::mergeJsonMember(stored, name, value);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(merged.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) std::abort();
    const QMap<QString, QJsonValue> now = members(document.object());
    if (!now.contains(name)) std::abort();
    const QJsonDocument before = QJsonDocument::fromJson(stored.toUtf8());
    QMap<QString, QJsonValue> expected = before.isObject() ? members(before.object()) : QMap<QString, QJsonValue>();
    expected.insert(name, now.value(name));
    if (now != expected) std::abort();
    return 0;
}
