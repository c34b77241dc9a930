// ClusterIDColumns: a conversation as every table stores it, the two INTEGER columns clusterID (the
// 64 bits of the id) and clusterType, bound and read back in one place. Header only, with no state:
// the engine's stores and kivdb (through KivStoreFiles' include path) use the same two functions.
#pragma once

#include <QString>

#include "KivCommonEngine/ClusterID.h"
#include "KivSqlCipherCppEngine/KivSqlQuery.h"

namespace KivEngine {

// Binds a conversation the way every table stores it: ":clusterID" (64 bits) and ":clusterType".
inline void bindClusterID(KivSQLite::KivSqlQuery& query, const ClusterID& id) {
    query.bindValue(QStringLiteral(":clusterID"), id.id());
    query.bindValue(QStringLiteral(":clusterType"), static_cast<int>(id.type()));
}

// The conversation of the current row, from the columns at these positions (a store that resolves
// its columns once per statement): clusterID as value().toULongLong(), clusterType as toInt().
// A missing column or NULL reads as 0.
inline ClusterID readClusterID(const KivSQLite::KivSqlQuery& query, int idColumn, int typeColumn) {
    return ClusterID(query.uLongLongValue(idColumn), static_cast<ClusterType>(query.intValue(typeColumn)));
}

// The same, from the columns named clusterID and clusterType.
inline ClusterID readClusterID(const KivSQLite::KivSqlQuery& query) {
    return readClusterID(query, query.columnIndex(QStringLiteral("clusterID")),
                         query.columnIndex(QStringLiteral("clusterType")));
}

}  // namespace KivEngine
