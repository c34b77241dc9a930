/*
 * Generates the benchmark's stores from fixed formulas, so that one layout gives the same messages
 * and entries again, and records what a store was built from so that a later run can tell whether
 * it still fits. buildStore lets the engine create an empty file, releases the engine, then fills
 * the file through a raw connection with rows from makeMessage and makeSession. engineSchema,
 * schemaOf and storeFingerprint supply the text a store is recognised by, and Layout carries it to
 * and from JSON. buildStore and engineSchema repoint and release the process's one engine, so
 * neither may run while another caller uses it.
 */
#include "BenchData.h"

#include <sched.h>
#include <sqlite3.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivUtils/KivUtils.h"
#include "RawStore.h"
#include "connection/StoreFiles.h"

namespace Bench {

using KivEngine::ClusterType_Group;
using KivEngine::ClusterType_Single;

const char kPassphrase[] = "Yk1cQ6Q4f3tnP6UiJDLhD3EbSSLUyFfMDXQpDTD2Fje=";

// Keeps the default's count of conversations but shrinks them: 2000 + 20000 + 100000 + 97 * 100 +
// 20000 = 151700 messages in all.
Layout Layout::quick() {
    Layout l;
    l.historySizes = {2000, 20000, 100000};
    l.otherConversations = 97;
    l.otherSize = 100;
    l.writeSize = 20000;
    l.sessions = 2000;
    return l;
}

// prepareStore compares this text to decide whether a kept store has the wanted layout, so a size
// that shapes the rows has to appear in it. builtBy is left out and compared separately.
QString Layout::describe() const {
    QStringList sizes;
    for (int s : historySizes) sizes << QString::number(s);
    return QStringLiteral(
               "conversations of %1 messages beside %2 of %3; a write conversation of %4; %5 list entries")
        .arg(sizes.join(QStringLiteral(", ")))
        .arg(otherConversations)
        .arg(otherSize)
        .arg(writeSize)
        .arg(sessions);
}

bool Layout::save(const QString& file) const {
    QJsonObject o;
    QJsonArray sizes;
    for (int s : historySizes) sizes.append(s);
    o[QStringLiteral("historySizes")] = sizes;
    o[QStringLiteral("otherConversations")] = otherConversations;
    o[QStringLiteral("otherSize")] = otherSize;
    o[QStringLiteral("writeSize")] = writeSize;
    o[QStringLiteral("sessions")] = sessions;
    if (!builtBy.isEmpty()) o[QStringLiteral("builtBy")] = builtBy;
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(o).toJson()) > 0;
}

// Parses into a local Layout first, so the caller's object is untouched when the result is false.
// Text that is not a JSON object yields no sizes and is refused that way.
bool Layout::load(const QString& file, Layout* layout) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    Layout l;
    // A new Layout already holds the three default sizes, and the loop below would append to them.
    l.historySizes.clear();
    for (const QJsonValue& v : o.value(QStringLiteral("historySizes")).toArray())
        l.historySizes.push_back(v.toInt());
    // A missing or non-numeric entry reads as 0 here and is not refused.
    l.otherConversations = o.value(QStringLiteral("otherConversations")).toInt();
    l.otherSize = o.value(QStringLiteral("otherSize")).toInt();
    l.writeSize = o.value(QStringLiteral("writeSize")).toInt();
    l.sessions = o.value(QStringLiteral("sessions")).toInt();
    l.builtBy = o.value(QStringLiteral("builtBy")).toString();
    // The stores of the counts mode have no write conversation (writeSize 0).
    if (l.historySizes.empty() || l.writeSize < 0) return false;
    *layout = l;
    return true;
}

// Ids count up from 5000001 and otherConversation's from 5000100, so up to 99 sizes fit before the
// two ranges meet. Even indexes are groups.
ClusterID historyConversation(int sizeIndex) {
    return ClusterID(5000001 + static_cast<quint64>(sizeIndex),
                     sizeIndex % 2 ? ClusterType_Single : ClusterType_Group);
}

ClusterID otherConversation(int index) {
    return ClusterID(5000100 + static_cast<quint64>(index),
                     index % 3 ? ClusterType_Single : ClusterType_Group);
}

ClusterID writeConversation() {
    return ClusterID(6000001, ClusterType_Group);
}

namespace {

// Longer than the 100 characters contentOf keeps, so any rotation fills a message. The Chinese
// sentence starts at index 59, beyond the largest rotation of 39, so it is never split.
const QString kFiller = QString::fromUtf8(
    "The slides for tomorrow's lesson are in the shared folder; 请大家提前预习第三章的练习题。"
    "Questions go to the class group, answers are due on Friday evening at the latest. ");

// Rotates the filler by seq % 40 so that neighbouring messages differ: seq 45 gives "#45 lides for
// tomorrow's", starting at index 5. The cut at 100 counts UTF-16 units, not bytes, so the stored
// UTF-8 is longer.
QString contentOf(qint64 seq) {
    const int offset = static_cast<int>(seq % 40);
    QString s = QStringLiteral("#%1 ").arg(seq);
    s += QStringView(kFiller).mid(offset);
    s += QStringView(kFiller).left(offset);
    s.truncate(100);
    return s;
}

}  // namespace

// With the default layout: 97 * 1000 + 100000 + 1110000 = 1307000.
int Layout::totalMessages() const {
    int n = otherConversations * otherSize + writeSize;
    for (int size : historySizes) n += size;
    return n;
}

// Everything but the status follows from the conversation and seq, so a row can be made again at
// any time. Changing a formula here calls for a new kGeneratorVersion, or kept stores would still
// pass as current.
ChatMsg makeMessage(const ClusterID& conversation, qint64 seq, ChatMsg::SentStatus status) {
    ChatMsg m;
    m.setMsgID(kFirstMsgID + static_cast<quint64>(seq));
    // Every tenth message quotes the one three before it: seq 9 has id 20010 and quotes 20007. The
    // first quote comes at seq 9, so the quoted id always belongs to an earlier message of the
    // conversation.
    m.setQuoteMsgID(seq % 10 == 9 ? m.msgID() - 3 : 0);
    m.setClusterID(conversation);
    const quint64 talker = seq % 4 == 0 ? kUid : kOtherTalkerBase + static_cast<quint64>(seq % 7);
    m.setTalkerUID(talker);
    m.setStrTalker(QStringLiteral("talker-%1").arg(talker));
    m.setType(seq % kTypeEvery == kTypeEvery - 1 ? kEveryFiftyType : KivEngine::ChatMsgType_Text);
    m.setTime(1700000000 + static_cast<int>(seq % 100000000) * 7);
    m.setMentions({kOtherTalkerBase + static_cast<quint64>(seq % 7),
                   kOtherTalkerBase + static_cast<quint64>((seq + 3) % 7)});
    m.setIsMentionMe(seq % 25 == 0);
    m.setContent(contentOf(seq));
    m.setIsUndone(false);
    // The first is seq 499, which is also one of kEveryFiftyType, since 499 % 50 is 49; every
    // deleted message therefore has that type.
    m.setIsDeleted(seq % 500 == 499);
    m.setSentStatus(status);
    m.setExtra(
        QStringLiteral(
            "{\"clientMsgId\":\"%1-%2\",\"device\":\"desktop\",\"font\":{\"name\":\"default\",\"size\":12}}")
            .arg(conversation.id())
            .arg(seq));
    return m;
}

// index fixes the conversation, talker, mention and visibility, while round shifts the ids, time,
// text and unread count. Calling it with the same index and another round thus gives a changed
// version of the same list entry. Entry 19 of each 20 is hidden.
std::shared_ptr<Session> makeSession(int index, int round) {
    auto s = std::make_shared<Session>();
    s->setClusterID(
        ClusterID(7000000 + static_cast<quint64>(index), index % 2 ? ClusterType_Single : ClusterType_Group));
    s->setTalkerUID(kOtherTalkerBase + static_cast<quint64>(index % 7));
    s->setStrTalker(QStringLiteral("talker-%1").arg(s->talkerUID()));
    s->setMsgType(KivEngine::ChatMsgType_Text);
    s->setMsgSentStatus(ChatMsg::Success);
    s->setMsgLocalID(static_cast<quint64>(index) * 11 + static_cast<quint64>(round));
    s->setMsgID(kFirstMsgID + static_cast<quint64>(index + round));
    s->setMsgTime(1700000000u + static_cast<unsigned int>(index * 13 + round));
    s->setMsgContent(contentOf(index + round));
    s->setMsgIsUndone(false);
    s->setUnreadCount(static_cast<unsigned int>((index + round) % 9));
    s->setIsMentionMe(index % 10 == 0);
    s->setIsVisible(index % 20 != 19);
    s->setTopMsgID(0);
    s->setSvrIndex(static_cast<quint64>(index + round));
    s->setLastMsgID(s->msgID());
    s->setMsgExtra(QStringLiteral("{\"draft\":\"\",\"pinned\":%1}").arg(index % 50 == 0 ? "true" : "false"));
    return s;
}

QString storeFile(const QString& dataDir, bool encrypted) {
    return KivEngine::StoreFiles::storePath(dataDir, kUid, encrypted);
}

QString schemaOf(const QString& file, const QString& passphrase) {
    if (!QFile::exists(file)) return QString();
    try {
        RawConnection c(file, passphrase);
        sqlite3_stmt* statement = nullptr;
        // Sorting makes the text independent of the order in which tables and indexes were
        // created, so two stores can be compared as plain strings.
        if (sqlite3_prepare_v2(c.handle(),
                               "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", -1,
                               &statement, nullptr) != SQLITE_OK)
            return QString();
        QString schema;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            QStringList fields;
            for (int i = 0; i < 4; ++i)
                fields << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
            schema += fields.join(QLatin1Char('\t')) + QLatin1Char('\n');
        }
        // The statement has to go before the connection, which closes at the end of the try block.
        // rc still tells a finished walk from one broken off by an error, so a partial schema is
        // never returned.
        sqlite3_finalize(statement);
        return rc == SQLITE_DONE ? schema : QString();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: cannot read the schema of %s: %s\n", file.toUtf8().constData(),
                     e.what());
        return QString();
    }
}

// The engine is released before the file is read back, and the directory vanishes on return. The
// engine's path still points there afterwards, so the next user must set path and passphrase
// again, as buildStore and EngineStore::activate do.
QString engineSchema(const QString& passphrase) {
    QTemporaryDir dir;
    if (!dir.isValid()) return QString();
    KivUtils::setServer2path(dir.path());
    KivEngine::setDataBasePassphrase(passphrase);
    KivEngine::DataBaseEngine::instance()->init(kUid);
    KivEngine::DataBaseEngine::release();
    return schemaOf(storeFile(dir.path(), !passphrase.isEmpty()), passphrase);
}

// Any change in the schema text changes the digest, and prepareStore then builds the store again.
QString storeFingerprint(const QString& schema) {
    return QStringLiteral("generator %1; schema sha256 %2")
        .arg(kGeneratorVersion)
        .arg(QString::fromLatin1(
            QCryptographicHash::hash(schema.toUtf8(), QCryptographicHash::Sha256).toHex()));
}

bool buildStore(const QString& dataDir, const QString& passphrase, const Layout& layout) {
    const QString file = storeFile(dataDir, !passphrase.isEmpty());
    // Takes everything in dataDir with it, including a layout.json from an earlier build, so a
    // build that fails halfway leaves no description that would let the file pass as a kept store.
    QDir(dataDir).removeRecursively();
    // The schema comes from the engine itself, so the tables and indexes are exactly the engine's.
    KivUtils::setServer2path(dataDir);
    KivEngine::setDataBasePassphrase(passphrase);
    KivEngine::DataBaseEngine::instance()->init(kUid);
    KivEngine::DataBaseEngine::release();
    if (!QFile::exists(file)) {
        std::fprintf(stderr, "generate: the engine did not create %s\n", file.toUtf8().constData());
        return false;
    }

    // Every message of every conversation, in one shuffled order of arrival.
    struct Conv {
        ClusterID id;
        int messages;
        int next;
    };
    std::vector<Conv> convs;
    for (size_t i = 0; i < layout.historySizes.size(); ++i)
        convs.push_back({historyConversation(static_cast<int>(i)), layout.historySizes[i], 0});
    for (int i = 0; i < layout.otherConversations; ++i)
        convs.push_back({otherConversation(i), layout.otherSize, 0});
    convs.push_back({writeConversation(), layout.writeSize, 0});
    // One byte per message naming its conversation, about 1.3 MB for the default layout. The index
    // must fit a quint8, so a layout may have at most 256 conversations; the default has 101.
    std::vector<quint8> order;
    for (size_t c = 0; c < convs.size(); ++c)
        order.insert(order.end(), static_cast<size_t>(convs[c].messages), static_cast<quint8>(c));
    // The fixed seed repeats the same interleaving on each build with the same standard library.
    std::mt19937_64 random(20240601);
    std::shuffle(order.begin(), order.end(), random);

    try {
        RawConnection c(file, passphrase);
        // A bulk load in one transaction: no journal and no sync while it runs; the file goes back
        // to write-ahead logging before it is closed, as the engine keeps it.
        c.exec("PRAGMA journal_mode=OFF;");
        c.exec("PRAGMA synchronous=OFF;");
        // A negative value is in KiB: 512 MiB of page cache.
        c.exec("PRAGMA cache_size=-524288;");
        c.exec("BEGIN");
        RowTexts keep;
        auto& insert = messageInsert(c, true);
        for (quint8 ci : order) {
            Conv& conv = convs[ci];
            // The shuffle only picks whose turn it is; next counts up within each conversation, so
            // its ids still arrive in ascending order and end at lastMsgID(messages).
            const ChatMsg msg = makeMessage(conv.id, conv.next++, ChatMsg::Success);
            bindMessageRow(insert, msg, keep);
            if (!stepDone(insert.statement)) return false;
        }
        auto& session = sessionInsert(c);
        for (int i = 0; i < layout.sessions; ++i) {
            auto s = makeSession(i, 0);
            // The first entries are the store's own conversations.
            if (static_cast<size_t>(i) < convs.size()) {
                s->setClusterID(convs[static_cast<size_t>(i)].id);
                // A conversation of 10000 messages gets 30000. An empty one, such as the write
                // conversation of the counts mode, gets 20000, one below the first id.
                s->setMsgID(lastMsgID(convs[static_cast<size_t>(i)].messages));
            }
            bindSessionRow(session, *s, keep);
            if (!stepDone(session.statement)) return false;
        }
        c.exec("COMMIT");
        // Has to follow COMMIT, because SQLite does not switch to write-ahead logging inside a
        // transaction.
        c.exec("PRAGMA journal_mode=WAL;");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "generate: %s\n", e.what());
        return false;
    }
    return true;
}

// Pid 0 asks for the calling thread's mask. Cores 2 and 3 give "2,3" and a count of 2; if the call
// fails, meta gets neither key.
void recordCores(QJsonObject& meta) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return;
    QStringList list;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &cores)) list << QString::number(c);
    meta["cores_used"] = list.join(QLatin1Char(','));
    meta["cores_used_count"] = CPU_COUNT(&cores);
}

QString loadAverage() {
    double load[3] = {0, 0, 0};
    // getloadavg may deliver fewer samples than asked for, or -1, and both count as unreadable.
    if (getloadavg(load, 3) != 3) return QString();
    return QStringLiteral("%1 %2 %3").arg(load[0]).arg(load[1]).arg(load[2]);
}

}  // namespace Bench
