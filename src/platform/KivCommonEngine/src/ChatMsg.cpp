#include "KivCommonEngine/ChatMsg.h"

#include <algorithm>

namespace KivEngine {

// Stream layout: quint32 count, then count quint64 user ids.
void ChatMsg::serializeMentions(QDataStream& out) const {
    out << static_cast<quint32>(m_mentions.size());
    for (quint64 uid : m_mentions) out << uid;
}

void ChatMsg::deserializeMentions(QDataStream& in) {
    m_mentions.clear();
    quint32 count = 0;
    in >> count;
    // The count comes from stored bytes: never trust it for an allocation, read one id at a time
    // and stop at the end of the data.
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        quint64 uid = 0;
        in >> uid;
        if (in.status() != QDataStream::Ok) break;
        m_mentions.append(uid);
    }
}

namespace {

// A stream's integers are big-endian whatever its version.
quint64 bigEndian(const char* data, int bytes) {
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<quint8>(data[i]);
    return value;
}

}  // namespace

void ChatMsg::deserializeMentions(const char* data, int size) {
    m_mentions.clear();
    // A count that is not all there reads as 0 from a stream; an id that is not all there ends the
    // list.
    if (!data || size < 4) return;
    const quint32 count = static_cast<quint32>(bigEndian(data, 4));
    int at = 4;
    m_mentions.reserve(static_cast<int>(std::min<quint64>(count, static_cast<quint64>(size - at) / 8)));
    for (quint32 i = 0; i < count && size - at >= 8; ++i, at += 8) m_mentions.append(bigEndian(data + at, 8));
}

bool ChatMsg::operator==(const ChatMsg& o) const {
    return m_localID == o.m_localID && m_msgID == o.m_msgID && m_quoteMsgID == o.m_quoteMsgID &&
           m_talkerUID == o.m_talkerUID && m_clusterID == o.m_clusterID && m_strTalker == o.m_strTalker &&
           m_content == o.m_content && m_extra == o.m_extra && m_translated == o.m_translated &&
           m_pushContent == o.m_pushContent && m_time == o.m_time && m_type == o.m_type &&
           m_isMentionMe == o.m_isMentionMe && m_isUndone == o.m_isUndone && m_isDeleted == o.m_isDeleted &&
           m_sentStatus == o.m_sentStatus && m_mentions == o.m_mentions;
}

}  // namespace KivEngine
