// UnknownMsg: a message the host received but cannot turn into a chat message yet, kept raw.
#pragma once

#include <QByteArray>

#include "KivCommonEngine/ClusterID.h"

namespace KivEngine {

struct UnknownMsg {
    quint64 id = 0;  // row id, assigned by the store
    quint64 msgID = 0;
    unsigned int type = 0;
    ClusterID conversation;
    unsigned int saveFrom = 0;
    unsigned int msgCommand = 0;
    unsigned int dataLen = 0;
    QByteArray msgData;

    bool operator==(const UnknownMsg& o) const {
        return id == o.id && msgID == o.msgID && type == o.type && conversation == o.conversation &&
               saveFrom == o.saveFrom && msgCommand == o.msgCommand && dataLen == o.dataLen &&
               msgData == o.msgData;
    }
    bool operator!=(const UnknownMsg& o) const { return !(*this == o); }
};

}  // namespace KivEngine
