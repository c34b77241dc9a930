// Fuzz target: the JSON merge of the one-member updates (mergeJsonMember) with any stored text,
// member name and value. The input is split at its first two NUL bytes into the stored text, the
// name and the value's text; its first byte picks the value's type. The result must be one JSON
// object that holds the member and keeps every other member of a stored object, with its value.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "stores/JsonMemberMerge.h"

namespace {

QVariant valueOf(char kind, const QString& text) {
    switch (static_cast<unsigned char>(kind) % 7) {
        case 0:
            return QVariant(text);
        case 1:
            return QVariant(text.toLongLong());
        case 2:
            return QVariant(text.toDouble());
        case 3:
            return QVariant(!text.isEmpty());
        case 4:
            return QVariant();
        case 5:
            return QJsonDocument::fromJson(text.toUtf8()).toVariant();
        default:
            return QVariant(text.toUtf8());
    }
}

// The members, walked, not looked up: Qt 5 sorts the keys of a parsed object in another order than
// its lookup searches them when keys mix characters from U+E000..U+FFFF with ones beyond U+FFFF,
// so value()/contains() can miss a member that is there, and a key the text repeats can then stay
// twice, with either value. Such keys are checked for presence only (value left invalid).
QMap<QString, QJsonValue> members(const QJsonObject& object) {
    QMap<QString, QJsonValue> all;
    QSet<QString> repeated;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (all.contains(it.key())) repeated.insert(it.key());
        all.insert(it.key(), it.value());
    }
    for (const QString& key : repeated) all.insert(key, QJsonValue(QJsonValue::Undefined));
    return all;
}

// Keys whose UTF-16 order and code point order agree: Qt 5 sorts parsed keys by one and looks
// them up by the other (see members()).
bool orderSafe(const QString& key) {
    for (const QChar c : key)
        if (c.unicode() >= 0xD800) return false;
    return true;
}

// Values compare exactly, but for numbers: a text the merge leaves to Qt's writing (one with a
// repeated key) comes back through Qt's double formatting and parsing, which is not exact for large
// integers. The exact keeping of numbers is tested by the engine suites.
bool same(const QJsonValue& a, const QJsonValue& b) {
    if (a.isDouble() && b.isDouble()) {
        const double x = a.toDouble(), y = b.toDouble();
        return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.isArray() && b.isArray()) {
        const QJsonArray x = a.toArray(), y = b.toArray();
        if (x.size() != y.size()) return false;
        for (int i = 0; i < x.size(); ++i)
            if (!same(x.at(i), y.at(i))) return false;
        return true;
    }
    if (a.isObject() && b.isObject()) {
        const QJsonObject x = a.toObject(), y = b.toObject();
        if (x.keys() != y.keys()) return false;
        for (auto it = x.begin(), jt = y.begin(); it != x.end(); ++it, ++jt)
            if (!same(it.value(), jt.value())) return false;
        return true;
    }
    return a == b;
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
    QMap<QString, QJsonValue> now = members(document.object());
    if (!now.contains(name)) std::abort();
    const QJsonDocument before = QJsonDocument::fromJson(stored.toUtf8());
    QMap<QString, QJsonValue> expected =
        before.isObject() ? members(before.object()) : QMap<QString, QJsonValue>();
    // Where Qt's own key order breaks, its parser can also fold or keep keys differently from one
    // reading to the next; there only the member's presence is checked.
    bool ordered = orderSafe(name);
    for (const QString& key : expected.keys()) ordered = ordered && orderSafe(key);
    if (!ordered) return 0;
    expected.insert(name, now.value(name));
    if (now.keys() != expected.keys()) std::abort();
    for (auto it = expected.begin(); it != expected.end(); ++it)
        if (!it.value().isUndefined() && !now.value(it.key()).isUndefined() &&
            !same(now.value(it.key()), it.value()))
            std::abort();
    return 0;
}
