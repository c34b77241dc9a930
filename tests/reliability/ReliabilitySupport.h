// Helpers shared by the reliability suites (bad stores, hostile input, crash consistency, stress):
// records built from a few values, file snapshots, the figures a suite prints, the size knobs of the
// short and long forms, and the two process-wide conditions the suites impose for a while (another
// effective user, a file-size limit), each undone when its guard goes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/ClusterID.h"
#include "TestRecords.h"

// GoogleTest prints QString values (and lists of them) in its failure messages through these.
inline std::ostream& operator<<(std::ostream& os, const QString& s) {
    return os << s.toStdString();
}
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace Reliability {

using KivEngine::ChatMsg;
using KivEngine::ClusterID;

// A size of the short form (CI), raised by the long form through an environment variable.
inline int sized(const char* variable, int shortForm) {
    const QByteArray value = qgetenv(variable);
    bool ok = false;
    const int n = value.toInt(&ok);
    return ok && n > 0 ? n : shortForm;
}

// One line of figures, on stdout where ctest keeps it, and as a test property.
inline void figure(const char* name, qint64 value) {
    std::printf("[figures] %s = %lld\n", name, static_cast<long long>(value));
    std::fflush(stdout);
    ::testing::Test::RecordProperty(name, std::to_string(value));
}

inline std::shared_ptr<ChatMsg> message(const ClusterID& conversation, quint64 msgID,
                                        ChatMsg::SentStatus status, const QString& content) {
    std::shared_ptr<ChatMsg> msg = makeMsg(conversation, msgID, status, content);
    msg->setTalkerUID(7);
    msg->setStrTalker(QStringLiteral("talker"));
    msg->setTime(1700000000);
    return msg;
}

// The bytes of a file (null when it cannot be read), to show that a file was left as it was.
inline QByteArray fileDigest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

inline qint64 fileSize(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// Makes the whole process act as another user (effective ids, which the kernel's permission checks
// use) until destroyed. Only root can do this and take its rights back afterwards; active() says
// whether the switch took place.
class EffectiveUser {
public:
    EffectiveUser(uid_t uid, gid_t gid) {
        if (geteuid() != 0) return;
        if (setegid(gid) != 0) return;
        if (seteuid(uid) != 0) {
            if (setegid(0) != 0) std::abort();
            return;
        }
        m_active = true;
    }
    ~EffectiveUser() {
        if (!m_active) return;
        // Losing root here would leave the rest of the suite running as someone else.
        if (seteuid(0) != 0 || setegid(0) != 0) std::abort();
    }
    EffectiveUser(const EffectiveUser&) = delete;
    EffectiveUser& operator=(const EffectiveUser&) = delete;
    bool active() const { return m_active; }

private:
    bool m_active = false;
};

// The unprivileged user the read-only cases run as.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Limits the size of every file the process writes (a full disk, as the writer sees it) until
// destroyed. SIGXFSZ is ignored meanwhile, so a write past the limit fails with EFBIG instead of
// ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_previousHandler = signal(SIGXFSZ, SIG_IGN);
        m_ok = getrlimit(RLIMIT_FSIZE, &m_previous) == 0;
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        m_ok = m_ok && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        if (m_ok) setrlimit(RLIMIT_FSIZE, &m_previous);
        signal(SIGXFSZ, m_previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return m_ok; }

private:
    rlimit m_previous{};
    sighandler_t m_previousHandler = SIG_DFL;
    bool m_ok = false;
};

}  // namespace Reliability
