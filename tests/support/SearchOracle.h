// SearchOracle: message search done the slow, obvious way, to compare the engine's answers with.
// It reads every ChatMsg row through its own connection and applies the matching rule as the
// interface states it, with its own reading, folding (ICU on the whole text) and cutting of the
// text, so it shares no code with the engine.
#pragma once

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>
#include <QStringList>
#include <QVector>
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "EngineFixture.h"
#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/ClusterID.h"
#include "SearchTexts.h"

namespace SearchOracle {

struct Row {
    quint64 localID = 0;
    KivEngine::ClusterID conversation;
    int type = 0;
    bool deleted = false;
    bool undone = false;
    QString content;
};

// Every ChatMsg row, newest first.
inline std::vector<Row> readRows(const StoreReader& store) {
    std::vector<Row> rows;
    KivSQLite::KivSqlQuery q(store.connection());
    if (!q.exec(QStringLiteral("SELECT localID, clusterID, clusterType, type, isDeleted, isUndone, content "
                               "FROM ChatMsg ORDER BY localID DESC")))
        return rows;
    for (; q.hasRow(); q.getNextRow()) {
        Row row;
        row.localID = q.value(0).toULongLong();
        row.conversation = KivEngine::ClusterID(q.value(1).toULongLong(),
                                                static_cast<KivEngine::ClusterType>(q.value(2).toInt()));
        row.type = q.value(3).toInt();
        row.deleted = q.value(4).toBool();
        row.undone = q.value(5).toBool();
        row.content = q.value(6).toString();
        rows.push_back(row);
    }
    return rows;
}

// The rule, written out plainly here: what is read of a content, one form of each text, and the
// cutting into words and runs.

// A JSON object's string values (at any depth, not its member names), one per line; any other
// content as it is.
inline void collectStrings(const QJsonValue& value, QStringList& out) {
    if (value.isString()) out << value.toString();
    if (value.isArray())
        for (const QJsonValue& v : value.toArray()) collectStrings(v, out);
    if (value.isObject())
        for (const QJsonValue& v : value.toObject()) collectStrings(v, out);
}

inline QString readText(const QString& content) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return content;
    QStringList values;
    collectStrings(document.object(), values);
    return values.join(QLatin1Char('\n'));
}

// Left out of the folded form: emoji skin tones, and the nonspacing and enclosing marks of Latin,
// Greek, Cyrillic, Hebrew, Arabic, Syriac and the marks shared by scripts, but for the kana voicing
// marks.
inline bool leftOut(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER)) return true;
    if (c == 0x3099 || c == 0x309A) return false;
    const int8_t type = u_charType(c);
    if (type != U_NON_SPACING_MARK && type != U_ENCLOSING_MARK) return false;
    UErrorCode error = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &error);
    return script == USCRIPT_INHERITED || script == USCRIPT_LATIN || script == USCRIPT_GREEK ||
           script == USCRIPT_CYRILLIC || script == USCRIPT_HEBREW || script == USCRIPT_ARABIC ||
           script == USCRIPT_SYRIAC;
}

// NFKC with full case folding (ICU's NFKC_Casefold, which drops the invisible characters too), then
// decomposed, the left-out marks dropped, and composed again.
inline QString folded(const QString& text) {
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* caseFold = icu::Normalizer2::getNFKCCasefoldInstance(error);
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(error);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(error);
    const icu::UnicodeString source(reinterpret_cast<const UChar*>(text.utf16()), text.size());
    const icu::UnicodeString decomposed = nfd->normalize(caseFold->normalize(source, error), error);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1))
        if (!leftOut(decomposed.char32At(i))) kept.append(decomposed.char32At(i));
    const icu::UnicodeString result = nfc->normalize(kept, error);
    EXPECT_TRUE(U_SUCCESS(error));
    return QString(reinterpret_cast<const QChar*>(result.getBuffer()), result.length());
}

struct Run {
    bool run;  // of a script written without spaces, or emoji (else a word)
    QString text;
};

// The words and runs of folded text: letters and digits of Han, Hiragana, Katakana, Hangul, Thai,
// Lao, Khmer, Myanmar (by script extensions, so the prolonged sound mark counts) and emoji or flag
// letters make runs; other letters and digits words; a mark goes with what precedes it (a word after
// a separator); all else separates.
inline std::vector<Run> runs(const QString& text) {
    enum { Separator, Word, RunKind };
    std::vector<Run> out;
    int kind = Separator;
    QVector<uint> current;
    const auto flush = [&] {
        if (kind != Separator && !current.isEmpty())
            out.push_back(
                {kind == RunKind,
                 QString::fromUcs4(reinterpret_cast<const char32_t*>(current.data()), current.size())});
        current.clear();
    };
    for (uint c : text.toUcs4()) {
        const uint32_t category = U_MASK(u_charType(c));
        int k = Separator;
        if (category & U_GC_M_MASK) {
            k = kind == Separator ? Word : kind;
        } else if (category & (U_GC_L_MASK | U_GC_N_MASK)) {
            k = Word;
            for (UScriptCode script : {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA, USCRIPT_HANGUL,
                                       USCRIPT_THAI, USCRIPT_LAO, USCRIPT_KHMER, USCRIPT_MYANMAR})
                if (uscript_hasScript(c, script)) k = RunKind;
        } else if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) ||
                   u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR)) {
            k = RunKind;
        }
        if (k != kind) {
            flush();
            kind = k;
        }
        if (k != Separator) current.push_back(c);
    }
    flush();
    return out;
}

// Every term of the query: a word term starts a word of the content, a run term stands in it
// contiguously.
inline bool matches(const QString& query, const QString& content) {
    const std::vector<Run> terms = runs(folded(query));
    const QString text = folded(readText(content));
    const std::vector<Run> parts = runs(text);
    for (const Run& term : terms) {
        bool found = false;
        if (term.run) {
            found = text.contains(term.text);
        } else {
            for (const Run& part : parts)
                if (!part.run && part.text.startsWith(term.text)) found = true;
        }
        if (!found) return false;
    }
    return true;
}

inline bool shown(const Row& row) {
    return !row.deleted && !row.undone && row.type != 100 && row.type != 102 && row.type != 104 &&
           row.type != 106;
}

// The local ids searchChatMsgs must answer, newest first.
inline std::vector<quint64> search(const std::vector<Row>& rows, const QString& query, int limit,
                                   const KivEngine::ClusterID* conversation = nullptr, quint64 before = 0) {
    std::vector<quint64> out;
    if (runs(folded(query)).empty()) return out;
    for (const Row& row : rows) {
        if (limit >= 0 && static_cast<int>(out.size()) >= limit) break;
        if (before != 0 && row.localID >= before) continue;
        if (conversation && row.conversation != *conversation) continue;
        if (shown(row) && matches(query, row.content)) out.push_back(row.localID);
    }
    return out;
}

// ---- A query beside the text: filters, the page, highlights ---------------------------------------

// What a filter reads of a row besides what readRows gives.
struct Sender {
    quint64 talkerUID = 0;
    int time = 0;
};

// Every ChatMsg row's sender and time, by local id.
inline std::map<quint64, Sender> readSenders(const StoreReader& store) {
    std::map<quint64, Sender> senders;
    KivSQLite::KivSqlQuery q(store.connection());
    if (!q.exec(QStringLiteral("SELECT localID, talkerUID, time FROM ChatMsg"))) return senders;
    for (; q.hasRow(); q.getNextRow())
        senders[q.value(0).toULongLong()] = {q.value(1).toULongLong(), static_cast<int>(q.value(2).toUInt())};
    return senders;
}

struct Filter {
    const KivEngine::ClusterID* conversation = nullptr;
    const quint64* talkerUID = nullptr;
    const qint64* fromTime = nullptr;
    const qint64* toTime = nullptr;
    std::vector<int> types;  // empty: any
};

inline bool passes(const Filter& filter, const Row& row, const Sender& sender) {
    if (filter.conversation && row.conversation != *filter.conversation) return false;
    if (filter.talkerUID && sender.talkerUID != *filter.talkerUID) return false;
    if (filter.fromTime && sender.time < *filter.fromTime) return false;
    if (filter.toTime && sender.time > *filter.toTime) return false;
    return filter.types.empty() ||
           std::find(filter.types.begin(), filter.types.end(), row.type) != filter.types.end();
}

// The local ids a filtered search must answer, newest first (limit negative: all).
inline std::vector<quint64> searchFiltered(const std::vector<Row>& rows,
                                           const std::map<quint64, Sender>& senders, const QString& query,
                                           const Filter& filter, int limit, quint64 before = 0) {
    std::vector<quint64> out;
    if (runs(folded(query)).empty()) return out;
    for (const Row& row : rows) {
        if (limit >= 0 && static_cast<int>(out.size()) >= limit) break;
        if (before != 0 && row.localID >= before) continue;
        const auto sender = senders.find(row.localID);
        if (sender == senders.end() || !passes(filter, row, sender->second)) continue;
        if (shown(row) && matches(query, row.content)) out.push_back(row.localID);
    }
    return out;
}

// What is wrong with the highlights of a hit of query (empty when nothing): each is a part of the
// content, ascending, not overlapping; the parts alone match the query; and no space-separated
// piece of the query still matches the content once every marked character is replaced by a letter
// that no query holds (every occurrence of a term is marked; a letter, not a space, so that the
// rest of a marked word does not become a word of its own).
inline QString highlightProblem(const QString& query, const QString& content,
                                const std::vector<std::pair<int, int>>& ranges) {
    int end = 0;
    QStringList parts;
    QString blanked = content;
    for (const auto& [start, length] : ranges) {
        if (start < end || length <= 0 || start + length > content.size())
            return QStringLiteral("range %1+%2 out of order or outside the content").arg(start).arg(length);
        end = start + length;
        parts << content.mid(start, length);
        for (int i = start; i < end; ++i) blanked[i] = QChar(0x01C2);
    }
    if (!matches(query, parts.join(QLatin1Char(' '))))
        return QStringLiteral("the marked parts [%1] do not match the query")
            .arg(parts.join(QLatin1Char('|')));
    for (const QString& piece : query.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (!runs(folded(piece)).empty() && matches(piece, blanked))
            return QStringLiteral("\"%1\" still matches the unmarked rest \"%2\"").arg(piece, blanked);
    return QString();
}

}  // namespace SearchOracle
