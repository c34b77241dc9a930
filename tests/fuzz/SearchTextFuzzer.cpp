// Fuzz target: the matching rule of message search (SearchText) on any query and content. The
// input's first byte picks how the rest is read (even: UTF-8; odd: raw UTF-16, little-endian, so
// unpaired surrogates come in too); the text is split at its first NUL into query and content.
// What must hold:
// - the index can never miss: when the content matches, every token the query asks the index for
//   is one of the tokens the index holds for the content (as SQLite's simple tokenizer cuts both);
// - the matched ranges are there exactly when the content matches, sorted, apart, inside it;
// - the same content gives the same index text twice (the per-thread scratch keeps nothing).
#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdlib>

#include "search/SearchText.h"

namespace {

QString decoded(bool utf16, const QByteArray& bytes) {
    if (!utf16) return QString::fromUtf8(bytes);
    QString out;
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        out += QChar(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return out;
}

// The tokens of a text as SQLite's simple tokenizer cuts it: every ASCII character that is not a
// letter or digit separates, every other unit is part of a token.
QSet<QString> simpleTokens(const QString& text) {
    QSet<QString> tokens;
    QString current;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool separates =
            u < 0x80 && !((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'));
        if (!separates) {
            current += c;
            continue;
        }
        if (!current.isEmpty()) tokens.insert(current.toLower());
        current.clear();
    }
    if (!current.isEmpty()) tokens.insert(current.toLower());
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace KivEngine::SearchText;
    if (size == 0) return 0;
    const bool utf16 = data[0] & 1;
    const QString text =
        decoded(utf16, QByteArray(reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1)));
    const int cut = text.indexOf(QChar(0));
    const QString query = cut < 0 ? text : text.left(cut);
    const QString content = cut < 0 ? QString() : text.mid(cut + 1);

    const std::vector<Term> found = terms(query);
    const bool matched = matches(found, content);
    const QString index = indexText(content);
    if (indexText(content) != index) std::abort();

    const std::vector<TextRange> ranges = matchedRanges(found, content);
    if (!found.empty() && ranges.empty() == matched) std::abort();
    int end = -1;
    for (const TextRange& r : ranges) {
        if (r.length <= 0 || r.start <= end || r.start + r.length > content.size()) std::abort();
        end = r.start + r.length;
    }

    if (matched && !found.empty()) {
        const QSet<QString> held = simpleTokens(index);
        for (const QString& asked : matchTokens(found, QStringLiteral("body"))) {
            if (!asked.startsWith(QLatin1String("body:"))) std::abort();
            const QSet<QString> token = simpleTokens(asked.mid(5));
            // One token each, and one the index holds.
            if (token.size() != 1 || !held.contains(*token.begin())) std::abort();
        }
    }
    return 0;
}
