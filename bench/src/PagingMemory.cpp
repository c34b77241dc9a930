// Peak memory while one contestant pages the largest conversation from its newest message to its
// oldest, 20 at a time: the process's resident size and high-water mark (VmRSS, VmHWM from
// /proc/self/status) after the first page, every 5,000 pages and at the end.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdio>

#include "Workloads.h"

namespace Bench {

namespace {

// A field of /proc/self/status in KiB, or -1 where there is none.
long statusKiB(const char* field) {
    // The fields look like "VmRSS:   1234 kB": cutting the name, trimming and splitting at the
    // space leaves "1234", returned as 1234. The colon joined to the name keeps it from matching a
    // longer field that starts the same way.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(name)) return line.mid(name.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

}  // namespace

// Returns 0 only if the run read at least as many messages as the largest history holds; a failed
// page, an unwritten result file or a short count gives 1.
int pagingMemory(const RunConfig& config, Who who) {
    const int largest = static_cast<int>(config.layout.historySizes.size()) - 1;
    const ClusterID conversation = historyConversation(largest);
    // One above the last id, so the newest message lies below the bound of the first page.
    const quint64 newest = lastMsgID(config.layout.historySizes.back()) + 1;
    Store& s = store(config, who);

    Msgs out;
    if (!s.queryChatMsgs(conversation, out, kPageSize, newest) || out.empty()) {
        std::fprintf(stderr, "memory: %s cannot read a page\n", label(who));
        return 1;
    }
    // Read after one page, so the baseline already includes opening the store and preparing the
    // query.
    const long rssFirst = statusKiB("VmRSS");
    const long hwmFirst = statusKiB("VmHWM");
    QJsonArray samples;
    long pages = 1, messages = static_cast<long>(out.size());
    // The front message's id becomes the next bound, so paging moves back only while the front is
    // the oldest of its page.
    quint64 dest = out.front()->msgID();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (!s.queryChatMsgs(conversation, out, kPageSize, dest)) {
            std::fprintf(stderr, "memory: %s: a page failed at %llu\n", label(who),
                         static_cast<unsigned long long>(dest));
            return 1;
        }
        // An empty page is the normal end of the loop; a failed query has already returned 1
        // above.
        if (out.empty()) break;
        ++pages;
        messages += static_cast<long>(out.size());
        dest = out.front()->msgID();
        // The first page is counted too, so the first sample falls at page 5,000, which is 100,000
        // messages when the pages hold 20 each.
        if (pages % 5000 == 0)
            samples.append(QJsonObject{{"pages", static_cast<double>(pages)},
                                       {"rss_kib", static_cast<double>(statusKiB("VmRSS"))},
                                       {"hwm_kib", static_cast<double>(statusKiB("VmHWM"))}});
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    QJsonObject result{{"who", label(who)},
                       {"conversation_messages", config.layout.historySizes.back()},
                       {"pages", static_cast<double>(pages)},
                       {"messages", static_cast<double>(messages)},
                       {"seconds", seconds},
                       {"rss_first_kib", static_cast<double>(rssFirst)},
                       {"hwm_first_kib", static_cast<double>(hwmFirst)},
                       {"rss_end_kib", static_cast<double>(statusKiB("VmRSS"))},
                       {"hwm_end_kib", static_cast<double>(statusKiB("VmHWM"))},
                       {"samples", samples}};
    // The end readings are already in result, so closing the stores cannot change them.
    closeContestants();
    QFile file(config.workDir + "/memory-" + label(who) + ".json");
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(result).toJson()) <= 0) return 1;
    std::printf(
        "memory: %s paged %ld messages in %ld pages, %.1f s; VmHWM %ld KiB after the first page, %ld KiB at "
        "the end\n",
        label(who), messages, pages, seconds, hwmFirst, static_cast<long>(result["hwm_end_kib"].toDouble()));
    return messages >= config.layout.historySizes.back() ? 0 : 1;
}

}  // namespace Bench
