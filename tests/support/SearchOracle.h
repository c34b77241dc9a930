// SearchOracle: message search done the slow, obvious way, to compare the engine's answers with.
// It reads every ChatMsg row through its own connection and applies the matching rule as the
// interface states it, with its own cutting of the text, so it shares no code with the engine.
#pragma once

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

struct Run {
    bool cjk;
    QString text;
};

// The runs of CJK characters (Han, Hiragana, Katakana, Hangul) and of other letters and digits.
inline std::vector<Run> runs(const QString& text) {
    std::vector<Run> out;
    int kind = 0;  // 0 separator, 1 letters and digits, 2 CJK
    QVector<uint> current;
    const auto flush = [&] {
        if (kind != 0 && !current.isEmpty())
            out.push_back({kind == 2, QString::fromUcs4(reinterpret_cast<const char32_t*>(current.data()),
                                                        current.size())});
        current.clear();
    };
    for (uint c : text.toUcs4()) {
        const QChar::Script script = QChar::script(c);
        int k = 0;
        if (script == QChar::Script_Han || script == QChar::Script_Hiragana ||
            script == QChar::Script_Katakana || script == QChar::Script_Hangul)
            k = 2;
        else if (QChar::isLetterOrNumber(c))
            k = 1;
        if (k != kind) {
            flush();
            kind = k;
        }
        if (k != 0) current.push_back(c);
    }
    flush();
    return out;
}

inline bool matches(const QString& query, const QString& content) {
    const std::vector<Run> terms = runs(query);
    const std::vector<Run> parts = runs(content);
    for (const Run& term : terms) {
        bool found = false;
        if (term.cjk) {
            found = content.contains(term.text);
        } else {
            for (const Run& part : parts)
                if (!part.cjk && part.text.startsWith(term.text, Qt::CaseInsensitive)) found = true;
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
    if (runs(query).empty()) return out;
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
    if (runs(query).empty()) return out;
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
        if (!runs(piece).empty() && matches(piece, blanked))
            return QStringLiteral("\"%1\" still matches the unmarked rest \"%2\"").arg(piece, blanked);
    return QString();
}

}  // namespace SearchOracle
