// The data every workload runs on, made by one deterministic generator, and the files it lives in.
//
// One store file holds it all: a store of 100 conversations for the reads (conversations of
// 10,000, 100,000 and 1,000,000 messages beside 97 of 1,000), one more conversation of 100,000
// messages that the writes go into, and a conversation list of 10,000 entries. Messages of all
// conversations are interleaved in the table as they would arrive. The file is built once (schema
// by the engine's own init, rows through the C API in one transaction), once encrypted and once
// plain, and kept for a later run made by the same generator and schema; every contestant of a run
// gets its own byte-identical copy.
#pragma once

#include <QJsonObject>
#include <QString>
#include <memory>
#include <vector>

#include "Store.h"

namespace Bench {

constexpr quint64 kUid = 20240001;      // the user: names the file, "myself" of the counts
constexpr quint64 kFirstMsgID = 20001;  // server ids of a conversation run from here, one apart
constexpr int kPageSize = 20;           // a history page
constexpr int kTypeEvery = 50;          // a message type present once every 50 messages
constexpr ChatMsgType kEveryFiftyType = KivEngine::ChatMsgType_Image;
constexpr quint64 kOtherTalkerBase = 30000000;

// The 44-character Base64 text that keys the encrypted stores.
extern const char kPassphrase[];

struct Layout {
    std::vector<int> historySizes{10000, 100000, 1000000};  // the conversations the reads measure
    int otherConversations = 97;                            // filling the store to 100 conversations
    int otherSize = 1000;
    int writeSize = 100000;  // the conversation W1, W2 and the W6 writer add to
    int sessions = 10000;    // entries of the conversation list
    // What made a kept store (storeFingerprint of the engine's schema): the stores of a run are used
    // again by the next one only when it is the same (KIV_BENCH_KEEP=1 keeps them).
    QString builtBy;

    // A small layout for a dry run of the whole program (KIV_BENCH_QUICK=1).
    static Layout quick();
    QString describe() const;
    int totalMessages() const;  // every message the store is built with
    bool save(const QString& file) const;
    static bool load(const QString& file, Layout* layout);
};

ClusterID historyConversation(int sizeIndex);
ClusterID otherConversation(int index);
ClusterID writeConversation();

inline quint64 lastMsgID(qint64 messages) {
    return kFirstMsgID + static_cast<quint64>(messages) - 1;
}

// The seq-th message (from 0) of a conversation: server id kFirstMsgID + seq, ~100 characters of
// content, two mentions, extra JSON; every 50th has kEveryFiftyType, every 25th mentions the user,
// every 4th is the user's own, every 500th is marked deleted.
ChatMsg makeMessage(const ClusterID& conversation, qint64 seq, ChatMsg::SentStatus status);
std::shared_ptr<Session> makeSession(int index, int round);

// Builds <dataDir>/history/CH<uid>[S]_3.0.db with the whole layout. Returns false (and says why on
// stderr) when a step fails.
bool buildStore(const QString& dataDir, const QString& passphrase, const Layout& layout);

// The store file of a data directory, as the engine names it.
QString storeFile(const QString& dataDir, bool encrypted);

// The version of what buildStore puts into a store (makeMessage, makeSession, the order of the
// rows): bump it with every change to them, so that stores kept from before are built again.
constexpr int kGeneratorVersion = 1;

// Every entry of a store's sqlite_master (type, name, table, SQL; a line each, by type and name),
// or an empty text when the file is missing or cannot be read.
QString schemaOf(const QString& file, const QString& passphrase);
// The schema the engine gives a store it creates: read from an empty store it inits in a
// temporary directory. Empty when that fails.
QString engineSchema(const QString& passphrase);
// What a store built now is made by: the generator's version and a digest of the schema.
QString storeFingerprint(const QString& schema);

// The cores this process may run on (cores_used, cores_used_count), for a report of a pinned run.
void recordCores(QJsonObject& meta);
// The load average as "1min 5min 15min", or an empty text when it cannot be read.
QString loadAverage();

}  // namespace Bench
