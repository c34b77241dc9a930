/*
 * Turns a notice's status pair into one JSON text and back. A wrong outer shape rejects the whole
 * text, while a wrong item in the inner list is only dropped.
 */
#include "KivCommonEngine/GroupNoticeInfo.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace KivEngine {

// Text form: the compact JSON array [code, ["text", ...]].
QString GroupNoticeInfo::serializeGroupNoticeStatus(const Status& status) {
    const QJsonArray texts = QJsonArray::fromStringList(status.second);
    return QString::fromUtf8(QJsonDocument(QJsonArray{status.first, texts}).toJson(QJsonDocument::Compact));
}

GroupNoticeInfo::Status GroupNoticeInfo::deserializeGroupNoticeStatus(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) return Status{0, {}};
    const QJsonArray array = document.array();
    if (array.size() != 2 || !array.at(0).isDouble() || !array.at(1).isArray()) return Status{0, {}};
    // toInt gives 0 for a number that is not a whole int, such as 2.5. Text [3,["a",7,"b"]] reads
    // back as 3 with "a" and "b".
    Status status{array.at(0).toInt(), {}};
    for (const QJsonValue& item : array.at(1).toArray())
        if (item.isString()) status.second.append(item.toString());
    return status;
}

}  // namespace KivEngine
