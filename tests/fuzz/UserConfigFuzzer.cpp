// Fuzz target: ClusterInfo::deserializeUserConfig over any bytes, as they come from the group's
// information column. It must not crash, hang or make a large allocation (Qt reads strings in
// bounded steps), and a configuration it accepts must write back and read again unchanged.
#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <cstdint>
#include <cstdlib>

#include "KivCommonEngine/ClusterInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    KivEngine::ClusterInfo info;
    {
        QDataStream in(bytes);
        in.setVersion(KivEngine::kStoreStreamVersion);
        info.deserializeUserConfig(in);
    }
    QByteArray again;
    {
        QDataStream out(&again, QIODevice::WriteOnly);
        out.setVersion(KivEngine::kStoreStreamVersion);
        info.serializeUserConfig(out);
    }
    KivEngine::ClusterInfo copy;
    QDataStream in(again);
    in.setVersion(KivEngine::kStoreStreamVersion);
    copy.deserializeUserConfig(in);
    if (copy.userConfig() != info.userConfig()) std::abort();
    return 0;
}
