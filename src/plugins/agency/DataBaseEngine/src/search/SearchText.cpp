#include "SearchText.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>
#include <atomic>

namespace KivEngine {
namespace SearchText {

namespace {

// What a character of folded text is to the cutting into runs. A mark is of the run it follows.
enum class Kind : quint8 { Separator = 0, Word = 1, Run = 2, Mark = 3 };

// The longest word prefix the index holds as a token, in characters.
constexpr int kPrefixCharacters = 10;

// The separator put between the string values of a JSON content (a line break: a separator that
// folding leaves as it is), so no word or run reaches from one value into the next.
constexpr char16_t kValueBreak = u'\n';

// ICU's normalisers: process-wide objects of ICU's own, safe to use from any thread.
struct Normalizers {
    const UNormalizer2* fold = nullptr;       // NFKC with full case folding, default ignorables removed
    const UNormalizer2* decompose = nullptr;  // NFD
    const UNormalizer2* compose = nullptr;    // NFC
};

const Normalizers& normalizers() {
    static const Normalizers instance = [] {
        Normalizers n;
        UErrorCode error = U_ZERO_ERROR;
        n.fold = unorm2_getNFKCCasefoldInstance(&error);
        n.decompose = unorm2_getNFDInstance(&error);
        n.compose = unorm2_getNFCInstance(&error);
        // Without ICU's data every text passes through unchanged: the index and the check still
        // read text alike, only without the folding.
        if (U_FAILURE(error)) n = Normalizers();
        return n;
    }();
    return instance;
}

// Scripts written without spaces between words: their runs are matched as substrings.
bool writtenWithoutSpaces(UChar32 c) {
    for (const UScriptCode script : {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA, USCRIPT_HANGUL,
                                     USCRIPT_THAI, USCRIPT_LAO, USCRIPT_KHMER, USCRIPT_MYANMAR})
        // Script_Extensions: the prolonged sound mark (Common, used by Hiragana and Katakana) counts.
        if (uscript_hasScript(c, script)) return true;
    return false;
}

Kind kindOfCodePoint(UChar32 c) {
    const uint32_t category = U_GET_GC_MASK(c);
    if (category & U_GC_M_MASK) return Kind::Mark;
    if (category & (U_GC_L_MASK | U_GC_N_MASK)) return writtenWithoutSpaces(c) ? Kind::Run : Kind::Word;
    // An emoji, or a flag's letters: each a term of its own.
    if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) ||
        u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR))
        return Kind::Run;
    return Kind::Separator;
}

// The characters folding leaves out: the marks written over or under the letters of the alphabets
// that read as well without them (accents, Greek tonos, Arabic and Hebrew vowel points; ICU's
// Script property: the marks of Latin, Greek, Cyrillic, Hebrew, Arabic and Syriac and the shared
// ones), except the kana voicing marks, which make another kana; and emoji skin tones. The marks of
// other scripts (Devanagari vowel signs, Thai tone marks) are part of their letters and kept.
bool ignored(UChar32 c) {
    if (c == 0x3099 || c == 0x309A) return false;
    if (U_GET_GC_MASK(c) & (U_GC_MN_MASK | U_GC_ME_MASK)) {
        UErrorCode error = U_ZERO_ERROR;
        switch (uscript_getScript(c, &error)) {
            case USCRIPT_INHERITED:
            case USCRIPT_LATIN:
            case USCRIPT_GREEK:
            case USCRIPT_CYRILLIC:
            case USCRIPT_HEBREW:
            case USCRIPT_ARABIC:
            case USCRIPT_SYRIAC:
                return true;
            default:
                return false;
        }
    }
    return u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER);
}

// What folding and cutting need of a BMP character, asked of ICU once per process and kept: most
// text is made of few distinct characters, each met again and again.
constexpr quint8 kKnown = 0x80;
constexpr quint8 kBoundaryBefore = 0x40;  // nothing before it changes with it under folding
constexpr quint8 kPlain = 0x20;           // folds to itself, and nothing in it is left out
constexpr quint8 kKindBits = 0x03;

quint8 describe(char16_t u) {
    const Normalizers& n = normalizers();
    quint8 info = kKnown | static_cast<quint8>(kindOfCodePoint(u));
    if (!n.fold || unorm2_hasBoundaryBefore(n.fold, u)) info |= kBoundaryBefore;
    bool plain = !n.fold || (unorm2_isInert(n.fold, u) && !ignored(u));
    if (plain && n.decompose) {
        UChar parts[8];
        UErrorCode error = U_ZERO_ERROR;
        const int32_t length = unorm2_getDecomposition(n.decompose, u, parts, 8, &error);
        for (int32_t i = 0; plain && U_SUCCESS(error) && i < length;) {
            UChar32 c;
            U16_NEXT(parts, i, length, c);
            plain = !ignored(c);
        }
        if (U_FAILURE(error)) plain = false;
    }
    if (plain) info |= kPlain;
    return info;
}

quint8 bmpInfo(char16_t u) {
    static std::atomic<quint8> table[0x10000];
    quint8 info = table[u].load(std::memory_order_relaxed);
    if (info == 0) {
        info = describe(u);
        table[u].store(info, std::memory_order_relaxed);
    }
    return info;
}

UChar32 codePointAt(const QChar* s, int i, int n, int* width) {
    UChar32 c;
    int end = i;
    U16_NEXT(reinterpret_cast<const UChar*>(s), end, n, c);
    *width = end - i;
    return c;
}

Kind kindAt(const QChar* s, int i, int n, int* width) {
    const char16_t u = s[i].unicode();
    if (u < 0x80) {
        *width = 1;
        return (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z')
                   ? Kind::Word
                   : Kind::Separator;
    }
    if (!QChar::isSurrogate(u)) {
        *width = 1;
        return static_cast<Kind>(bmpInfo(u) & kKindBits);
    }
    return kindOfCodePoint(codePointAt(s, i, n, width));
}

// Whether folding may treat the text from position i on apart from what comes before it.
bool boundaryAt(const QChar* s, int i, int n) {
    const char16_t u = s[i].unicode();
    if (u < 0x80) return true;  // no ASCII character joins what precedes it
    if (!QChar::isSurrogate(u)) return bmpInfo(u) & kBoundaryBefore;
    const Normalizers& norm = normalizers();
    int width;
    return !norm.fold || unorm2_hasBoundaryBefore(norm.fold, codePointAt(s, i, n, &width));
}

// Scratch buffers of one thread, kept from one text to the next.
struct Scratch {
    std::vector<UChar> folded, decomposed, kept, composed;
    QString text;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Normalises source into buffer (grown as needed); the length, or -1 when ICU failed.
int32_t normalizeInto(const UNormalizer2* normalizer, const UChar* source, int32_t length,
                      std::vector<UChar>& buffer) {
    if (buffer.size() < static_cast<size_t>(length) * 3 + 16)
        buffer.resize(static_cast<size_t>(length) * 3 + 16);
    UErrorCode error = U_ZERO_ERROR;
    int32_t written = unorm2_normalize(normalizer, source, length, buffer.data(),
                                       static_cast<int32_t>(buffer.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        buffer.resize(static_cast<size_t>(written));
        error = U_ZERO_ERROR;
        written = unorm2_normalize(normalizer, source, length, buffer.data(),
                                   static_cast<int32_t>(buffer.size()), &error);
    }
    return U_SUCCESS(error) ? written : -1;
}

// Where the units of folded text came from: for each, the range [from, to) of the content.
struct Spans {
    std::vector<int> from, to;
    void add(int count, int start, int end) {
        from.insert(from.end(), static_cast<size_t>(count), start);
        to.insert(to.end(), static_cast<size_t>(count), end);
    }
};

// Appends the folded form of one segment (a stretch that folding changes as one) to out.
void foldSegment(const QChar* segment, int length, QString& out) {
    const Normalizers& n = normalizers();
    if (!n.fold) {
        out.append(segment, length);
        return;
    }
    Scratch& s = scratch();
    const UChar* source = reinterpret_cast<const UChar*>(segment);
    const int32_t folded = normalizeInto(n.fold, source, length, s.folded);
    if (folded < 0) {
        out.append(segment, length);
        return;
    }
    const int32_t decomposed = normalizeInto(n.decompose, s.folded.data(), folded, s.decomposed);
    bool dropped = false;
    s.kept.clear();
    for (int32_t i = 0; i < decomposed;) {
        UChar32 c;
        const int32_t start = i;
        U16_NEXT(s.decomposed.data(), i, decomposed, c);
        if (ignored(c))
            dropped = true;
        else
            s.kept.insert(s.kept.end(), s.decomposed.begin() + start, s.decomposed.begin() + i);
    }
    if (decomposed < 0 || !dropped) {
        // Folding leaves its output composed (NFKC): the decomposition served only to find the
        // characters to leave out.
        out.append(reinterpret_cast<const QChar*>(s.folded.data()), folded);
        return;
    }
    if (s.kept.empty()) return;
    const int32_t composed =
        normalizeInto(n.compose, s.kept.data(), static_cast<int32_t>(s.kept.size()), s.composed);
    if (composed < 0)
        out.append(reinterpret_cast<const QChar*>(s.kept.data()), static_cast<int>(s.kept.size()));
    else
        out.append(reinterpret_cast<const QChar*>(s.composed.data()), composed);
}

// Appends the folded form of text to out; with spans, where each appended unit came from, through
// the content positions map gives for the units of text (none: text is the content itself).
void fold(const QChar* text, int n, QString& out, Spans* spans, const Spans* map = nullptr) {
    const auto note = [&](int count, int start, int end) {
        if (!spans || count <= 0) return;
        if (map)
            spans->add(count, map->from[static_cast<size_t>(start)], map->to[static_cast<size_t>(end - 1)]);
        else
            spans->add(count, start, end);
    };
    for (int i = 0; i < n;) {
        const char16_t u = text[i].unicode();
        // Fast paths: a character that folds alone (what follows it is not joined to it) and is
        // ASCII or folds to itself.
        if ((u < 0x80 || (!QChar::isSurrogate(u) && (bmpInfo(u) & kPlain))) &&
            (i + 1 >= n || boundaryAt(text, i + 1, n))) {
            out += QChar(u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + 32) : u);
            note(1, i, i + 1);
            ++i;
            continue;
        }
        int width;
        codePointAt(text, i, n, &width);
        int end = i + width;
        while (end < n && !boundaryAt(text, end, n)) {
            codePointAt(text, end, n, &width);
            end += width;
        }
        const int before = out.size();
        foldSegment(text + i, end - i, out);
        note(out.size() - before, i, end);
        i = end;
    }
}

// The string values of a JSON object, each with where its units stand in the raw text. Qt has
// read the text as one object before: this walk only finds the values, as Qt reads them (of a
// member named twice in one object, only the last counts).
class JsonValues {
public:
    struct Value {
        QString text;
        Spans where;
        bool dropped = false;
    };

    JsonValues(const QString& raw, bool positions)
        : m_s(raw.constData()), m_n(raw.size()), m_positions(positions) {}

    bool read() { return value(0) && (space(), m_i == m_n); }
    std::vector<Value>& values() { return m_values; }

private:
    static constexpr int kMaxDepth = 1100;  // beyond what Qt reads (1024)

    void space() {
        while (m_i < m_n && (m_s[m_i] == u' ' || m_s[m_i] == u'\t' || m_s[m_i] == u'\n' || m_s[m_i] == u'\r'))
            ++m_i;
    }

    bool value(int depth) {
        if (depth > kMaxDepth) return false;
        space();
        if (m_i >= m_n) return false;
        const char16_t c = m_s[m_i].unicode();
        if (c == u'{') return object(depth);
        if (c == u'[') return array(depth);
        if (c == u'"') {
            Value v;
            if (!string(v.text, m_positions ? &v.where : nullptr)) return false;
            m_values.push_back(std::move(v));
            return true;
        }
        // A number, true, false or null: not searched.
        while (m_i < m_n && m_s[m_i] != u',' && m_s[m_i] != u']' && m_s[m_i] != u'}' && m_s[m_i] != u' ' &&
               m_s[m_i] != u'\t' && m_s[m_i] != u'\n' && m_s[m_i] != u'\r')
            ++m_i;
        return true;
    }

    bool object(int depth) {
        ++m_i;  // {
        QHash<QString, std::pair<size_t, size_t>> members;
        space();
        if (m_i < m_n && m_s[m_i] == u'}') return ++m_i, true;
        for (;;) {
            space();
            QString name;
            if (m_i >= m_n || m_s[m_i] != u'"' || !string(name, nullptr)) return false;
            space();
            if (m_i >= m_n || m_s[m_i] != u':') return false;
            ++m_i;
            const size_t first = m_values.size();
            if (!value(depth + 1)) return false;
            const auto earlier = members.find(name);
            if (earlier != members.end())
                for (size_t k = earlier->first; k < earlier->second; ++k) m_values[k].dropped = true;
            members.insert(name, {first, m_values.size()});
            space();
            if (m_i >= m_n) return false;
            if (m_s[m_i] == u'}') return ++m_i, true;
            if (m_s[m_i] != u',') return false;
            ++m_i;
        }
    }

    bool array(int depth) {
        ++m_i;  // [
        space();
        if (m_i < m_n && m_s[m_i] == u']') return ++m_i, true;
        for (;;) {
            if (!value(depth + 1)) return false;
            space();
            if (m_i >= m_n) return false;
            if (m_s[m_i] == u']') return ++m_i, true;
            if (m_s[m_i] != u',') return false;
            ++m_i;
        }
    }

    // A string at m_i, unescaped into text; where: the raw range of each unit of text.
    bool string(QString& text, Spans* where) {
        ++m_i;  // "
        while (m_i < m_n && m_s[m_i] != u'"') {
            const int start = m_i;
            if (m_s[m_i] != u'\\') {
                text += m_s[m_i++];
                if (where) where->add(1, start, m_i);
                continue;
            }
            if (++m_i >= m_n) return false;
            const char16_t e = m_s[m_i++].unicode();
            char16_t unit;
            switch (e) {
                case u'b':
                    unit = u'\b';
                    break;
                case u'f':
                    unit = u'\f';
                    break;
                case u'n':
                    unit = u'\n';
                    break;
                case u'r':
                    unit = u'\r';
                    break;
                case u't':
                    unit = u'\t';
                    break;
                case u'u': {
                    if (m_i + 4 > m_n) return false;
                    bool ok = false;
                    unit = static_cast<char16_t>(QStringView(m_s + m_i, 4).toString().toUShort(&ok, 16));
                    if (!ok) return false;
                    m_i += 4;
                    break;
                }
                default:
                    unit = e;
                    break;  // " \ /
            }
            text += QChar(unit);
            if (where) where->add(1, start, m_i);
        }
        if (m_i >= m_n) return false;
        ++m_i;  // "
        return true;
    }

    const QChar* m_s;
    int m_n;
    bool m_positions;
    int m_i = 0;
    std::vector<Value> m_values;
};

bool isJsonObject(const QString& content) {
    for (const QChar c : content) {
        if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r') continue;
        if (c != u'{') return false;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(content.toUtf8(), &error);
        return error.error == QJsonParseError::NoError && document.isObject();
    }
    return false;
}

// The folded text of what a search reads of a content into out (its JSON string values, when it is
// a JSON object, else the content itself), with spans: where each unit came from in the content.
void foldContent(const QString& content, QString& out, Spans* spans) {
    out.resize(0);
    if (isJsonObject(content)) {
        JsonValues json(content, spans != nullptr);
        if (json.read()) {
            for (JsonValues::Value& v : json.values()) {
                if (v.dropped) continue;
                if (!out.isEmpty()) {
                    out += QChar(kValueBreak);
                    if (spans) spans->add(1, 0, 0);
                }
                fold(v.text.constData(), v.text.size(), out, spans, spans ? &v.where : nullptr);
            }
            return;
        }
        out.resize(0);
        if (spans) *spans = Spans();
    }
    fold(content.constData(), content.size(), out, spans);
}

// Calls run(kind, start, length) for every word and every run of text (folded text; positions in
// UTF-16 units). A mark belongs to the word or run before it, and starts a word after a separator.
template <typename Run>
void forEachRun(const QString& text, Run&& run) {
    const int n = text.size();
    const QChar* s = text.constData();
    Kind current = Kind::Separator;
    int start = 0;
    for (int i = 0; i < n;) {
        int width;
        Kind kind = kindAt(s, i, n, &width);
        if (kind == Kind::Mark) kind = current == Kind::Separator ? Kind::Word : current;
        if (kind != current) {
            if (current != Kind::Separator) run(current, start, i - start);
            current = kind;
            start = i;
        }
        i += width;
    }
    if (current != Kind::Separator) run(current, start, n - start);
}

// The length in units of the first count characters of text (all of it when shorter).
int unitsOf(QStringView text, int count) {
    int i = 0;
    for (int k = 0; k < count && i < text.size(); ++k)
        i += text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
    return i;
}

int characterWidth(QStringView text, int i) {
    return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
}

void appendToken(QString& out, QStringView token) {
    if (!out.isEmpty()) out += QLatin1Char(' ');
    out += token;
}

// Calls found(start, length) for every place of folded text where term matched.
template <typename Found>
void forEachMatch(const Term& term, const QString& folded, Found&& found) {
    if (term.cjk) {
        // A run held contiguously is a substring made of characters of runs only, so it lies
        // within one run of the content.
        for (int at = folded.indexOf(term.text); at >= 0; at = folded.indexOf(term.text, at + 1))
            found(at, term.text.size());
        return;
    }
    forEachRun(folded, [&](Kind kind, int start, int length) {
        if (kind == Kind::Word && length >= term.text.size() &&
            QStringView(folded).mid(start, term.text.size()) == term.text)
            found(start, term.text.size());
    });
}

}  // namespace

std::vector<Term> terms(const QString& text) {
    QString folded;
    fold(text.constData(), text.size(), folded, nullptr);
    std::vector<Term> out;
    forEachRun(folded, [&](Kind kind, int start, int length) {
        Term term;
        term.cjk = kind == Kind::Run;
        term.text = folded.mid(start, length);
        for (const Term& seen : out)
            if (seen.cjk == term.cjk && seen.text == term.text) return;
        out.push_back(std::move(term));
    });
    return out;
}

bool matches(const std::vector<Term>& terms, const QString& content) {
    QString& folded = scratch().text;
    foldContent(content, folded, nullptr);
    for (const Term& term : terms) {
        bool found = false;
        if (term.cjk) {
            found = folded.contains(term.text);
        } else {
            // A word term: a word of the content that starts with it.
            forEachRun(folded, [&](Kind kind, int start, int length) {
                found = found || (kind == Kind::Word && length >= term.text.size() &&
                                  QStringView(folded).mid(start, term.text.size()) == term.text);
            });
        }
        if (!found) return false;
    }
    return true;
}

std::vector<TextRange> matchedRanges(const std::vector<Term>& terms, const QString& content) {
    QString folded;
    Spans spans;
    foldContent(content, folded, &spans);
    std::vector<TextRange> found;
    for (const Term& term : terms) {
        const size_t before = found.size();
        forEachMatch(term, folded, [&](int start, int length) {
            const int from = spans.from[static_cast<size_t>(start)];
            const int to = spans.to[static_cast<size_t>(start + length - 1)];
            if (to > from) found.push_back({from, to - from});
        });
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
    QString& folded = scratch().text;
    foldContent(content, folded, nullptr);
    QString out;
    out.reserve(folded.size() * 4);
    forEachRun(folded, [&](Kind kind, int start, int length) {
        const QStringView run = QStringView(folded).mid(start, length);
        if (kind == Kind::Word) {
            // Every prefix, so that a word term is one exact token: SQLite reads the list of an
            // exact token newest first and stops at the limit, where a prefix query ("alp*") merges
            // the whole lists of every word that starts with it.
            for (int end = 0, k = 0; end < run.size() && k < kPrefixCharacters; ++k) {
                end += characterWidth(run, end);
                appendToken(out, run.left(end));
            }
            return;
        }
        // Each character and each pair of neighbouring characters.
        for (int i = 0; i < run.size();) {
            const int first = characterWidth(run, i);
            appendToken(out, run.mid(i, first));
            if (i + first < run.size()) appendToken(out, run.mid(i, first + characterWidth(run, i + first)));
            i += first;
        }
    });
    return out;
}

QStringList matchTokens(const std::vector<Term>& terms, const QString& column) {
    QStringList parts;
    const QString prefix = column + QLatin1Char(':');
    for (const Term& term : terms) {
        const QStringView text(term.text);
        if (!term.cjk) {
            // A longer term is looked up by its first characters; the check of every candidate
            // keeps only the words that start with all of it.
            parts << prefix + term.text.left(unitsOf(text, kPrefixCharacters));
            continue;
        }
        // One character as itself, more as every pair of neighbouring characters.
        std::vector<int> starts;
        for (int i = 0; i < text.size(); i += characterWidth(text, i)) starts.push_back(i);
        starts.push_back(text.size());
        if (starts.size() == 2) parts << prefix + term.text;
        for (size_t k = 0; k + 2 < starts.size(); ++k)
            parts << prefix + term.text.mid(starts[k], starts[k + 2] - starts[k]);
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
