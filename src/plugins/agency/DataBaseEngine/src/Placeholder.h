// Marks an operation that this build does not provide yet: it logs a warning and the operation
// returns its failure result.
#pragma once

#include <QMessageLogger>

#define KIV_NOT_BUILT_YET() \
    QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).warning("operation not available in this build yet")
