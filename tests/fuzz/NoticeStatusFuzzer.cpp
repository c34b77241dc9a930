// Fuzz target: GroupNoticeInfo::deserializeGroupNoticeStatus over any text, as it comes from the
// notice's Status column. It must not crash or hang, and a status it reads must write back to a
// text that reads again as the same status.
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "KivCommonEngine/GroupNoticeInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const KivEngine::GroupNoticeInfo::Status status =
        KivEngine::GroupNoticeInfo::deserializeGroupNoticeStatus(text);
    const QString again = KivEngine::GroupNoticeInfo::serializeGroupNoticeStatus(status);
    if (KivEngine::GroupNoticeInfo::deserializeGroupNoticeStatus(again) != status) std::abort();
    return 0;
}
