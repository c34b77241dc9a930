// The merge behind the one-member updates of a message's JSON texts (extra and content): the
// stored text with one member set; and the exact text of one member, for the lookups. A plain function of its
// arguments, with no engine state, so that it can be exercised on its own (the fuzz target calls it with
// arbitrary input).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace KivEngine {

// The object to merge into is the stored text when that is one JSON object, else a new object (so
// that text that is empty, not JSON, or JSON but not an object is dropped); objName is set to value
// as Qt 5.15's QJsonValue::fromVariant gives it (in the Qt 6 build as well). Returns the compact JSON text of
// the object, its keys in Qt's order; the members other than objName keep their stored text (without the
// whitespace between tokens), so numbers beyond a double's precision, such as 64-bit ids, stay exact.
QString mergeJsonMember(const QString& stored, const QString& objName, const QVariant& value);

// The stored text of one member of the JSON object in `objectText` (whitespace between tokens left
// out), for reading a number exactly where Qt would make it a double (integers from 2^63 on). Null
// when the text is not one object Qt reads, names the member more than once, or lacks it.
QByteArray jsonMemberText(const QString& objectText, const QString& name);

}  // namespace KivEngine
