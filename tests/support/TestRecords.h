// The records the store suites build, in one place: a suite that needs more fields sets them on what
// these return, so a new field of a record is given its test value here once.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/ClusterID.h"
#include "KivCommonEngine/UnknownMsg.h"

using MsgPtr = std::shared_ptr<KivEngine::ChatMsg>;
using MsgList = std::vector<MsgPtr>;

// A message of the conversation: msgID is its server id (the engine gives an unsent one its
// position instead), status decides its table (Success: ChatMsg, any other: BizChatMsg).
inline MsgPtr makeMsg(const KivEngine::ClusterID& conversation, quint64 msgID,
                      KivEngine::ChatMsg::SentStatus status,
                      const QString& content = QStringLiteral("text")) {
    auto m = std::make_shared<KivEngine::ChatMsg>();
    m->setClusterID(conversation);
    m->setMsgID(msgID);
    m->setSentStatus(status);
    m->setContent(content);
    return m;
}

// A raw message of a group conversation named after msgID, with data as its payload and length.
inline KivEngine::UnknownMsg makeUnknownMsg(quint64 msgID, const QByteArray& data = QByteArray("raw")) {
    KivEngine::UnknownMsg m;
    m.msgID = msgID;
    m.type = 7;
    m.conversation = KivEngine::ClusterID(900 + msgID, KivEngine::ClusterType_Group);
    m.saveFrom = 1;
    m.msgCommand = 2;
    m.dataLen = static_cast<unsigned int>(data.size());
    m.msgData = data;
    return m;
}
