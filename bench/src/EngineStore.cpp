/*
 * Puts the engine behind the Store interface the workloads call, so that it can be timed beside
 * other contestants. One static EngineStore wraps the process's single engine: activate() points
 * it at a data directory, starts it and waits for its search index, and shutDown() releases it.
 * The remaining methods forward to m_engine, which is set only between those two calls. The state
 * they share has no lock, so activate() and shutDown() belong on one thread at a time, with no
 * request running.
 */
#include "EngineStore.h"

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "BenchData.h"
#include "KivDataBaseEngine/DataBaseEngine.h"
#include "KivDataBaseEngine/MessageSearch.h"
#include "KivUtils/KivUtils.h"

namespace Bench {

namespace {
EngineStore g_store;
QString g_dataDir;
QString g_passphrase;
bool g_running = false;

// The engine logs "search index in use" each time its index has caught up with the whole store
// (after the walk of a start, a rebuild or a clear); a search meanwhile reads the store itself and
// does not wait for the walk, so the bench waits for this line before it times anything.
std::atomic<int> g_indexInUse{0};
QtMessageHandler g_previousHandler = nullptr;

// Counts lines instead of setting a flag, because one process can see several: one per started
// store, and more after a clear. The counter is atomic since a log line may come from another
// thread. Messages are passed on to the earlier handler, so normal logging continues.
void watchLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("search index in use"))) ++g_indexInUse;
    if (g_previousHandler) g_previousHandler(type, context, message);
}

void waitForIndex(int seenBefore) {
    // With the index off the line never comes, and the loop would run its full 30 minutes.
    if (qgetenv("KIV_SEARCH_INDEX") == "off") return;
    const auto start = std::chrono::steady_clock::now();
    while (g_indexInUse <= seenBefore) {
        if (std::chrono::steady_clock::now() - start > std::chrono::minutes(30)) {
            std::fprintf(stderr, "bench: the search index was not in use after 30 minutes\n");
            // Giving up is not an error for activate(), which goes on and marks the store as
            // running.
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
}  // namespace

// Asking again for the running store costs only the comparison. Another directory or passphrase
// shuts the engine down first, and since the same object is returned, references obtained earlier
// then reach the new store too.
EngineStore& EngineStore::activate(const QString& dataDir, const QString& passphrase) {
    if (g_running && g_dataDir == dataDir && g_passphrase == passphrase) return g_store;
    shutDown();
    // The static makes this happen once. A second install would return watchLog itself as the
    // previous handler, and it would then call itself without end.
    static const bool watching = [] {
        g_previousHandler = qInstallMessageHandler(watchLog);
        return true;
    }();
    (void)watching;
    // Read before init(), because the index may be ready before init() returns. With one line seen
    // so far, the wait ends at the second; read later, that line would already be counted and the
    // wait would time out.
    const int seenBefore = g_indexInUse;
    KivUtils::setServer2path(dataDir);
    KivEngine::setDataBasePassphrase(passphrase);
    g_store.m_engine = KivEngine::DataBaseEngine::instance();
    g_store.m_engine->init(kUid);
    waitForIndex(seenBefore);
    g_dataDir = dataDir;
    g_passphrase = passphrase;
    g_running = true;
    return g_store;
}

void EngineStore::shutDown() {
    if (!g_running) return;
    KivEngine::DataBaseEngine::release();
    g_store.m_engine = nullptr;
    g_running = false;
}

bool EngineStore::addChatMsg(const Msgs& msgs) {
    return m_engine->addChatMsg(msgs);
}

bool EngineStore::queryChatMsgs(const ClusterID& conversation, Msgs& out, int limit, quint64 destMsgID) {
    return m_engine->queryChatMsgs(conversation, out, limit, destMsgID);
}

bool EngineStore::queryLastChatMsg(const ClusterID& conversation, MsgPtr& out) {
    return m_engine->queryLastChatMsg(conversation, out);
}

bool EngineStore::queryChatMsgCount(int& count) {
    return m_engine->queryChatMsgCount(count);
}

bool EngineStore::clearChatMsg() {
    return m_engine->clearChatMsg();
}

void EngineStore::settle() {
    // A search applies every change written before it (the walk of the start was waited for by
    // activate()).
    std::vector<std::shared_ptr<ChatMsg>> out;
    // Run only for its side effect; the hits and the result are dropped.
    KivEngine::searchChatMsgs(QStringLiteral("settle"), out, 1);
}

// Returns the number itself, not a success flag like its neighbours, so callers have to judge the
// value: CountsBench takes zero or less as a failure.
int EngineStore::calcValidMsgCount(const ClusterID& conversation, quint64 srcMsgID, quint64 destMsgID) {
    return m_engine->calcValidMsgCount(conversation, srcMsgID, destMsgID);
}

bool EngineStore::queryMentionMeChatMsgs(const ClusterID& conversation, quint64 msgIDIndex,
                                         std::vector<quint64>& out) {
    return m_engine->queryMentionMeChatMsgs(conversation, msgIDIndex, out);
}

bool EngineStore::queryPreviousMsg(const ClusterID& conversation, const MsgPtr& current, ChatMsgType type,
                                   MsgPtr& out) {
    return m_engine->queryPreviousMsg(conversation, current, type, out);
}

bool EngineStore::queryChatMsgByMsgID(const ClusterID& conversation, quint64 msgID, MsgPtr& out) {
    return m_engine->queryChatMsgByMsgID(conversation, msgID, out);
}

bool EngineStore::queryStoredMsgId(const ClusterID& conversation, const std::vector<quint64>& msgIDs,
                                   std::vector<quint64>& out) {
    return m_engine->queryStoredMsgId(conversation, msgIDs, out);
}

bool EngineStore::querySession(std::vector<std::shared_ptr<Session>>& out, bool includeHidden) {
    return m_engine->querySession(out, includeHidden);
}

bool EngineStore::updateSession(const std::vector<std::shared_ptr<Session>>& sessions) {
    return m_engine->updateSession(sessions);
}

}  // namespace Bench
