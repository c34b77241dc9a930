#include "JsonMemberMerge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariantHash>
#include <map>

namespace {

// Qt's JSON values hold every number as a double, so writing a parsed object back changes the
// numbers a double cannot hold (a 64-bit id such as 1234567890123456789 comes back as
// ...800). The members the update does not touch are therefore copied from the stored text as
// they stand (only the whitespace between their tokens is left out); Qt decides what the text
// holds and the order of the keys.
class TopLevelMembers {
public:
    // Reads the members of the object that `text` holds (Qt has already read it as one object).
    // False when the text does not read as expected; the caller then falls back to Qt's writing.
    bool read(const QByteArray& text) {
        m_text = text;
        m_at = text.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        skipSpace();
        if (!take('{')) return false;
        skipSpace();
        if (take('}')) return true;
        for (;;) {
            skipSpace();
            const int keyStart = m_at;
            if (!skipString()) return false;
            const QString key = decodedKey(m_text.mid(keyStart, m_at - keyStart));
            skipSpace();
            if (!take(':')) return false;
            skipSpace();
            QByteArray value;
            if (!copyValue(value)) return false;
            if (!m_members.emplace(key, value).second) m_repeated = true;
            skipSpace();
            if (take(',')) continue;
            return take('}');
        }
    }

    // Whether a key occurs more than once. Which of them Qt keeps is not fixed (for some keys it is
    // not the last), so for such a text the caller leaves the choice, and the writing, to Qt.
    bool hasRepeatedKeys() const { return m_repeated; }

    // The stored text of a member's value, or null when there is none.
    QByteArray value(const QString& key) const {
        const auto it = m_members.find(key);
        return it == m_members.end() ? QByteArray() : it->second;
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    bool atEnd() const { return m_at >= m_text.size(); }
    void skipSpace() {
        while (!atEnd() && isSpace(m_text.at(m_at))) ++m_at;
    }
    bool take(char c) {
        if (atEnd() || m_text.at(m_at) != c) return false;
        ++m_at;
        return true;
    }
    // A string from its opening quote to past its closing one.
    bool skipString() {
        if (!take('"')) return false;
        while (!atEnd()) {
            const char c = m_text.at(m_at++);
            if (c == '\\') {
                ++m_at;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }
    // One value, nested ones included, without the whitespace between its tokens.
    bool copyValue(QByteArray& out) {
        int depth = 0;
        while (!atEnd()) {
            const char c = m_text.at(m_at);
            if (c == '"') {
                const int start = m_at;
                if (!skipString()) return false;
                out += m_text.mid(start, m_at - start);
            } else if (isSpace(c)) {
                ++m_at;
            } else if (c == '{' || c == '[') {
                ++depth;
                out += c;
                ++m_at;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return !out.isEmpty();
                --depth;
                out += c;
                ++m_at;
            } else if (c == ',' && depth == 0) {
                return !out.isEmpty();
            } else {
                out += c;
                ++m_at;
            }
        }
        return false;
    }
    static QString decodedKey(const QByteArray& quoted) {
        return QJsonDocument::fromJson("[" + quoted + "]").array().at(0).toString();
    }

    QByteArray m_text;
    int m_at = 0;
    std::map<QString, QByteArray> m_members;
    bool m_repeated = false;
};

// The store's JSON texts are written as Qt 5.15 writes them, by the Qt 6 build too, so that both
// builds store the same text for the same update: Qt 5 holds every number of a JSON value as a
// double (1234567890123456789 is written 1234567890123456800), where Qt 6 keeps integers whole; and
// Qt 5 makes a short or unsigned short variant a JSON string ("3") where Qt 6 makes it a number,
// unless it is an item of a list or map variant (Qt 5 converts those as CBOR does, to a number),
// the items of a hash variant being converted like the variant itself. Doubles, strings, literals
// and the key order are written alike by both.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
QJsonValue asStored(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Double:
            return QJsonValue(value.toDouble());
        case QJsonValue::Array: {
            QJsonArray array = value.toArray();
            for (auto it = array.begin(); it != array.end(); ++it) *it = asStored(*it);
            return array;
        }
        case QJsonValue::Object: {
            QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it) *it = asStored(*it);
            return object;
        }
        default:
            return value;
    }
}

QJsonValue storedValue(const QVariant& value) {
    switch (value.metaType().id()) {
        case QMetaType::Short:
        case QMetaType::UShort:
            return QJsonValue(value.toString());
        case QMetaType::QVariantHash: {
            QJsonObject object;
            const QVariantHash hash = value.toHash();
            for (auto it = hash.cbegin(); it != hash.cend(); ++it)
                object.insert(it.key(), storedValue(it.value()));
            return object;
        }
        default:
            return asStored(QJsonValue::fromVariant(value));
    }
}
#else
QJsonValue asStored(const QJsonValue& value) {
    return value;
}

QJsonValue storedValue(const QVariant& value) {
    return QJsonValue::fromVariant(value);
}
#endif

// Qt writes U+FEFF inside a string as it is, and its parser then drops it (a member "\uFEFF~" reads
// back as "~"), so every text written here carries it as the escape Qt reads back. Outside strings
// Qt's compact writing has no such character.
QByteArray readableByQt(QByteArray written) {
    return written.replace("\xEF\xBB\xBF", "\\ufeff");
}

// The compact text of one key or value, as Qt writes it inside an array.
QByteArray compactText(const QJsonValue& value) {
    const QByteArray array = readableByQt(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
    return array.mid(1, array.size() - 2);
}

}  // namespace

namespace KivEngine {

QString mergeJsonMember(const QString& stored, const QString& objName, const QVariant& value) {
    const QByteArray text = stored.toUtf8();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    QJsonObject object;
    if (error.error == QJsonParseError::NoError && document.isObject())
        object = asStored(document.object()).toObject();
    const QJsonValue member = storedValue(value);
    object.insert(objName, member);
    const QString written =
        QString::fromUtf8(readableByQt(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    if (object.size() == 1) return written;

    TopLevelMembers storedMembers;
    if (!storedMembers.read(text) || storedMembers.hasRepeatedKeys()) return written;
    QByteArray merged = "{";
    for (const QString& key : object.keys()) {
        if (merged.size() > 1) merged += ',';
        merged += compactText(QJsonValue(key)) + ':';
        if (key == objName) {
            merged += compactText(member);
        } else {
            const QByteArray kept = storedMembers.value(key);
            if (kept.isNull()) return written;
            merged += kept;
        }
    }
    merged += '}';
    return QString::fromUtf8(merged);
}

QByteArray jsonMemberText(const QString& objectText, const QString& name) {
    const QByteArray text = objectText.toUtf8();
    QJsonParseError error;
    if (!QJsonDocument::fromJson(text, &error).isObject() || error.error != QJsonParseError::NoError)
        return {};
    TopLevelMembers members;
    if (!members.read(text) || members.hasRepeatedKeys()) return {};
    return members.value(name);
}

}  // namespace KivEngine
