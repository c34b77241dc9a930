// The version of the binary format in which records are written into the store's BLOB columns.
//
// The mentions of a message and the configuration of a group are written with QDataStream, whose
// default format follows the Qt it is built with (Qt 5.15: version Qt_5_15; Qt 6: Qt_6_0 and on).
// Every stream over stored bytes, written or read, by the engine, its tools or a host, is set to
// the one version below, so a store written by the Qt 5 build of the engine reads back whole in the
// Qt 6 build and the other way round, byte for byte the same.
#pragma once

#include <QDataStream>

namespace KivEngine {

constexpr QDataStream::Version kStoreStreamVersion = QDataStream::Qt_5_15;

}  // namespace KivEngine
