#include "SearchText.h"

#include <QChar>
#include <QStringList>
#include <algorithm>

namespace KivEngine {
namespace SearchText {

namespace {

enum class Kind { Separator, Word, Cjk };

// The longest word prefix the index holds as a token, in characters.
constexpr size_t kPrefixCharacters = 10;

Kind kindOf(uint ucs4) {
    switch (QChar::script(ucs4)) {
        case QChar::Script_Han:
        case QChar::Script_Hiragana:
        case QChar::Script_Katakana:
        case QChar::Script_Hangul:
            return Kind::Cjk;
        default:
            break;
    }
    return QChar::isLetterOrNumber(ucs4) ? Kind::Word : Kind::Separator;
}

// Calls run(kind, start, length) for every word and CJK run of text (positions in UTF-16 units).
template <typename Run>
void forEachRun(const QString& text, Run&& run) {
    const int n = text.size();
    const QChar* s = text.constData();
    Kind current = Kind::Separator;
    int start = 0;
    for (int i = 0; i < n;) {
        uint ucs4 = s[i].unicode();
        int width = 1;
        if (s[i].isHighSurrogate() && i + 1 < n && s[i + 1].isLowSurrogate()) {
            ucs4 = QChar::surrogateToUcs4(s[i], s[i + 1]);
            width = 2;
        }
        const Kind kind = kindOf(ucs4);
        if (kind != current) {
            if (current != Kind::Separator) run(current, start, i - start);
            current = kind;
            start = i;
        }
        i += width;
    }
    if (current != Kind::Separator) run(current, start, n - start);
}

// The characters of a CJK run, each as its UTF-16 text (one or two units).
std::vector<QStringView> characters(QStringView run) {
    std::vector<QStringView> out;
    for (int i = 0; i < run.size();) {
        const int width =
            run.at(i).isHighSurrogate() && i + 1 < run.size() && run.at(i + 1).isLowSurrogate() ? 2 : 1;
        out.push_back(run.mid(i, width));
        i += width;
    }
    return out;
}

// The length of the text's first characters up to and with `last`, one of its characters.
int lengthThrough(const QString& text, QStringView last) {
    return static_cast<int>(last.data() - text.constData() + last.size());
}

void appendToken(QString& out, QStringView a, QStringView b = QStringView()) {
    if (!out.isEmpty()) out += QLatin1Char(' ');
    out += a;
    out += b;
}

}  // namespace

std::vector<Term> terms(const QString& text) {
    std::vector<Term> out;
    forEachRun(text, [&](Kind kind, int start, int length) {
        Term term;
        term.cjk = kind == Kind::Cjk;
        term.text = term.cjk ? text.mid(start, length) : text.mid(start, length).toCaseFolded();
        for (const Term& seen : out)
            if (seen.cjk == term.cjk && seen.text == term.text) return;
        out.push_back(std::move(term));
    });
    return out;
}

bool matches(const std::vector<Term>& terms, const QString& content) {
    std::vector<QString> words;
    bool wordsRead = false;
    for (const Term& term : terms) {
        if (term.cjk) {
            // A CJK run held contiguously is a substring made of CJK characters only, so it lies
            // within one CJK run of the content.
            if (!content.contains(term.text)) return false;
            continue;
        }
        if (!wordsRead) {
            forEachRun(content, [&](Kind kind, int start, int length) {
                if (kind == Kind::Word) words.push_back(content.mid(start, length).toCaseFolded());
            });
            wordsRead = true;
        }
        bool found = false;
        for (const QString& word : words)
            if (word.startsWith(term.text)) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

std::vector<TextRange> matchedRanges(const std::vector<Term>& terms, const QString& content) {
    std::vector<TextRange> found;
    for (const Term& term : terms) {
        const size_t before = found.size();
        if (term.cjk) {
            for (int at = content.indexOf(term.text); at >= 0; at = content.indexOf(term.text, at + 1))
                found.push_back({at, static_cast<int>(term.text.size())});
        } else {
            forEachRun(content, [&](Kind kind, int start, int length) {
                if (kind != Kind::Word) return;
                const QString word = content.mid(start, length).toCaseFolded();
                if (word.startsWith(term.text))
                    found.push_back({start, std::min(length, static_cast<int>(term.text.size()))});
            });
        }
        if (found.size() == before) return {};
    }
    std::sort(found.begin(), found.end(),
              [](const TextRange& a, const TextRange& b) { return a.start < b.start; });
    std::vector<TextRange> out;
    for (const TextRange& r : found) {
        if (!out.empty() && r.start <= out.back().start + out.back().length) {
            out.back().length = std::max(out.back().length, r.start + r.length - out.back().start);
            continue;
        }
        out.push_back(r);
    }
    return out;
}

bool isShown(bool isDeleted, bool isUndone, int type) {
    if (isDeleted || isUndone) return false;
    switch (type) {
        case ChatMsgType_Undo:
        case ChatMsgType_Modify:
        case ChatMsgType_Hide:
        case ChatMsgType_SensitiveCmd:
            return false;
        default:
            return true;
    }
}

QString indexText(const QString& content) {
    QString out;
    forEachRun(content, [&](Kind kind, int start, int length) {
        const QStringView run = QStringView(content).mid(start, length);
        if (kind == Kind::Word) {
            // Every prefix, so that a word term is one exact token: SQLite reads the list of an
            // exact token newest first and stops at the limit, where a prefix query ("alp*") merges
            // the whole lists of every word that starts with it.
            const QString word = run.toString().toCaseFolded();
            const std::vector<QStringView> chars = characters(word);
            for (size_t n = 1; n <= chars.size() && n <= kPrefixCharacters; ++n)
                appendToken(out, QStringView(word).left(lengthThrough(word, chars[n - 1])));
            return;
        }
        const std::vector<QStringView> chars = characters(run);
        for (size_t i = 0; i < chars.size(); ++i) {
            appendToken(out, chars[i]);
            if (i + 1 < chars.size()) appendToken(out, chars[i], chars[i + 1]);
        }
    });
    return out;
}

QString matchExpression(const std::vector<Term>& terms, const QString& column) {
    return matchTokens(terms, column).join(QLatin1Char(' '));
}

QStringList matchTokens(const std::vector<Term>& terms, const QString& column) {
    QStringList parts;
    for (const Term& term : terms) {
        if (!term.cjk) {
            // A longer term is looked up by its first characters; the check of every candidate
            // keeps only the words that start with all of it.
            const std::vector<QStringView> chars = characters(term.text);
            const size_t n = std::min(chars.size(), kPrefixCharacters);
            parts << column + QLatin1Char(':') + term.text.left(lengthThrough(term.text, chars[n - 1]));
            continue;
        }
        const std::vector<QStringView> chars = characters(term.text);
        if (chars.size() == 1) {
            parts << column + QLatin1Char(':') + chars[0].toString();
            continue;
        }
        for (size_t i = 0; i + 1 < chars.size(); ++i)
            parts << column + QLatin1Char(':') + chars[i].toString() + chars[i + 1].toString();
    }
    parts.removeDuplicates();
    return parts;
}

QString conversationToken(const ClusterID& conversation) {
    const int type = static_cast<int>(conversation.type());
    return QStringLiteral("k%1t%2%3")
        .arg(conversation.id())
        .arg(type < 0 ? QStringLiteral("m") : QString())
        .arg(type < 0 ? -static_cast<qint64>(type) : static_cast<qint64>(type));
}

qint64 fingerprint(const ClusterID& conversation, bool shown, const QString& content) {
    // FNV-1a over the conversation, the flag and the UTF-16 units of the content.
    quint64 hash = 14695981039346656037ull;
    auto mix = [&hash](quint64 value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            hash ^= (value >> (8 * i)) & 0xffu;
            hash *= 1099511628211ull;
        }
    };
    mix(conversation.id(), 8);
    mix(static_cast<quint32>(conversation.type()), 4);
    mix(shown ? 1 : 0, 1);
    for (const QChar c : content) mix(c.unicode(), 2);
    return static_cast<qint64>(hash);
}

}  // namespace SearchText
}  // namespace KivEngine
