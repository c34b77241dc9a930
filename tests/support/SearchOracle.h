// SearchOracle: message search done the slow, obvious way, to compare the engine's answers with.
// It reads every ChatMsg row through its own connection and applies the matching rule as the
// interface states it, with its own cutting of the text, so it shares no code with the engine.
#pragma once

#include <QString>
#include <QVector>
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

}  // namespace SearchOracle
