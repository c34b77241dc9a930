// Fuzz target: ChatMsg::deserializeMentions over any bytes, as they come from the mentions column.
// It must not crash, hang or allocate beyond the input, and what it reads must write back to a
// stream that reads again as the same list.
#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <cstdint>
#include <cstdlib>

#include "KivCommonEngine/ChatMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    KivEngine::ChatMsg msg;
    msg.setMentions({1, 2, 3});  // replaced, whatever the bytes hold
    {
        QDataStream in(bytes);
        in.setVersion(KivEngine::kStoreStreamVersion);
        msg.deserializeMentions(in);
    }
    // Each id takes 8 bytes after the 4-byte count: more ids than that were made up.
    if (static_cast<size_t>(msg.mentions().size()) * 8 + (msg.mentions().isEmpty() ? 0 : 4) > size)
        std::abort();

    QByteArray again;
    {
        QDataStream out(&again, QIODevice::WriteOnly);
        out.setVersion(KivEngine::kStoreStreamVersion);
        msg.serializeMentions(out);
    }
    KivEngine::ChatMsg copy;
    QDataStream in(again);
    in.setVersion(KivEngine::kStoreStreamVersion);
    copy.deserializeMentions(in);
    if (copy.mentions() != msg.mentions()) std::abort();
    return 0;
}
