// salvage: a new store for the same user holding every row that can still be read from a damaged
// one. The new store is made by the engine itself (init in a working folder, with the target
// passphrase), so its tables, indexes and table versions are this build's, never a copy kept here;
// the rows are then read around damaged pages (DamageReader, as export reads them) and inserted
// as the engine inserts them (INSERT OR REPLACE, in rowid order, into tables whose indexes are
// whole again: two rows that a lost unique index let in end as the engine would leave them, the
// later one kept). The damaged store is only read, through StoreFile. The new file is renamed into
// DIR/history/ when it is complete; an interrupted or failed salvage leaves nothing there.
#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <limits>

#include "Commands.h"
#include "DamageReader.h"
#include "Interrupt.h"
#include "KivSqlCipherCppEngine/Database.h"
#include "Output.h"
#include "PageReader.h"
#include "ReadOnlyStore.h"
#include "SalvageTables.h"
#include "StoreFile.h"
#include "connection/StoreFiles.h"

namespace Kivdb {

using namespace Salvage;

int runSalvage(Context& context) {
    const QString outDir = context.args.value(QStringLiteral("out"));
    if (outDir.isEmpty()) {
        printError(QStringLiteral(
            "salvage needs --out DIR, the data directory of the new store (kivdb salvage --help)"));
        return ExitUsage;
    }
    if (const int status = prepareContext(context, StoreUse::ReadOnly, kDemoUid)) return status;
    QString targetPassphrase = context.passphrase;
    if (context.args.has(QStringLiteral("new-passphrase-file")) &&
        !readPassphraseFile(context.args.value(QStringLiteral("new-passphrase-file")), targetPassphrase))
        return ExitUsage;
    Context target = context;
    target.dataDir = QDir(outDir).absolutePath();
    target.passphrase = targetPassphrase;
    const QString targetPath = target.storePath();
    const QString sourcePath = context.storePath();
    if (QFileInfo(targetPath).absoluteFilePath() == QFileInfo(sourcePath).absoluteFilePath() ||
        QFileInfo::exists(targetPath)) {
        printError(
            QStringLiteral("%1 exists already: salvage writes a new store and never replaces one (choose "
                           "another --out)")
                .arg(targetPath));
        return ExitTargetExists;
    }

    // The log is read before any connection to the store opens (see PageReader.h).
    const WalState wal = readWal(KivEngine::StoreFiles::walPath(sourcePath));
    QString openError;
    std::unique_ptr<StoreFile> source = StoreFile::open(sourcePath, context.passphrase, openError);
    bool schemaThroughSqlite = false;
    QStringList tableNames;
    if (source) tableNames = source->tables(&schemaThroughSqlite);
    if (!source && openError.contains(QLatin1String("is not a store"))) {
        printError(openError);
        return ExitCannotOpen;
    }
    QVector<SourceTable> sourceTables;
    if (schemaThroughSqlite) {
        sourceTables = tablesThroughSqlite(*source, tableNames);
    } else if (source) {
        source->close();
        source.reset();
    }
    // Without the schema through SQLite, the pages must prove the key before anything is written.
    std::unique_ptr<PageFile> pageFile;
    if (!schemaThroughSqlite) {
        PageFile::Status status = PageFile::Status::Ok;
        pageFile = PageFile::open(sourcePath, context.passphrase, status);
        if (!pageFile) {
            printError(unopenableMessage(sourcePath, context.passphrase, status));
            return ExitCannotOpen;
        }
    }
    catchInterruption();

    // The working folder lives in DIR, so the finished file is renamed, not copied, into place.
    // Folders of the user's messages: 0700 whatever the umask (QTemporaryDir makes the work folder so).
    if (!KivEngine::StoreFiles::createPrivateDirectory(
            KivEngine::StoreFiles::historyDirectory(target.dataDir))) {
        printError(QStringLiteral("cannot create %1/history").arg(target.dataDir));
        return ExitFailed;
    }
    QTemporaryDir work(target.dataDir + QStringLiteral("/.kivdb-salvage-XXXXXX"));
    Context made = target;
    made.dataDir = work.path();
    if (!work.isValid() || !createStoreWithEngine(context, work.path(), targetPassphrase)) {
        printError(
            QStringLiteral("the engine could not create the new store in %1; it logged:").arg(work.path()));
        reportEngineLog();
        return ExitFailed;
    }
    clearEngineLog();

    QVector<TableResult> results;
    QStringList skipped;
    QString error;
    bool interrupted = false;
    bool sequencesRead = true;
    PagePass pagePass;
    {
        std::shared_ptr<SQLite::Database> db;
        try {
            db = KivEngine::StoreFiles::openFile(made.storePath(), KivEngine::StoreRole::Maintenance, 5000);
            KivEngine::StoreFiles::configure(*db, KivEngine::StoreRole::Maintenance,
                                             KivEngine::KeyStatement::passphrase(targetPassphrase));
            // A file nobody else sees until it is complete: no need to sync every commit, nor to
            // go through the WAL (it goes back to WAL mode, as the engine made it, at the end).
            db->exec("PRAGMA synchronous = OFF;");
            db->exec("PRAGMA journal_mode = OFF;");
            // Rows come in local id order, index entries in any: a cache that holds the indexes'
            // working set saves reading and decrypting their pages again. Bounded, so memory
            // stays flat whatever the size of the store.
            db->exec("PRAGMA cache_size = -32768;");
        } catch (const std::exception& e) {
            printError(QStringLiteral("cannot open the new store: %1").arg(QString::fromUtf8(e.what())));
            return ExitFailed;
        }
        sqlite3* out = db->handle();
        Target writer(out);
        const QStringList targetTables = [&] {
            QStringList names;
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(out, "SELECT name FROM sqlite_master WHERE type='table'", -1, &statement,
                               nullptr);
            while (sqlite3_step(statement) == SQLITE_ROW)
                names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            sqlite3_finalize(statement);
            return names;
        }();
        // Whether this build declares the table AUTOINCREMENT (its ids then come from sqlite_sequence).
        auto autoincrement = [&](const QString& table) {
            sqlite3_stmt* statement = nullptr;
            bool found = false;
            if (sqlite3_prepare_v2(out, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1", -1,
                                   &statement, nullptr) == SQLITE_OK) {
                const QByteArray name = table.toUtf8();
                sqlite3_bind_text(statement, 1, name.constData(), name.size(), SQLITE_TRANSIENT);
                found = sqlite3_step(statement) == SQLITE_ROW &&
                        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)))
                            .contains(QLatin1String("AUTOINCREMENT"), Qt::CaseInsensitive);
            }
            sqlite3_finalize(statement);
            return found;
        };
        auto wanted = [&](const SourceTable& table) {
            if (kWrittenByTheEngine.contains(table.name)) return false;
            if (!targetTables.contains(table.name)) {
                if (!skipped.contains(table.name)) skipped << table.name;
                return false;
            }
            return true;
        };
        // The result of a table about to be copied; a table the engine filled on creation is emptied.
        auto resultFor = [&](const SourceTable& table) {
            if (kReplacedWhole.contains(table.name))
                run(out, QStringLiteral("DELETE FROM %1").arg(quotedIdentifier(table.name)));
            TableResult result;
            result.table = table.name;
            return result;
        };
        run(out, QStringLiteral("BEGIN"));
        QVector<QPair<QString, qint64>> sequences;
        QVector<SourceTable> belowSqlite;  // the tables the page pass reads, by index into results
        QVector<int> belowSqliteResult;
        QVector<SourceTable> notCopied;  // tables whose definition is lost that salvage does not copy
        if (schemaThroughSqlite) {
            sqlite3* in = source->connection()->handle();
            DamageReader reader(in);
            sqlite3_exec(in, "BEGIN", nullptr, nullptr, nullptr);
            for (const SourceTable& table : sourceTables) {
                if (!wanted(table)) continue;
                TableResult result = resultFor(table);
                if (!copyTable(reader, writer, table, result, error, interrupted)) {
                    printError(QStringLiteral("writing the new store failed at table %1: %2")
                                   .arg(table.name, error));
                    return ExitFailed;
                }
                if (!result.firstError.isEmpty() && result.unreadable.isEmpty())
                    result.unreadable.append({kMinRowid, kMaxRowid});
                results.append(result);
                if (!result.unreadable.isEmpty()) {
                    belowSqlite.append(table);
                    belowSqliteResult.append(results.size() - 1);
                }
                if (interrupted || interruptionRequested()) {
                    interrupted = true;
                    break;
                }
            }
            sequencesRead = readSequences(in, sequences);
            sqlite3_exec(in, "COMMIT", nullptr, nullptr, nullptr);
            // Below SQLite the file is read with descriptors of its own: no connection may be open.
            source->close();
            source.reset();
            if (!belowSqlite.isEmpty() && !interrupted) {
                PageFile::Status status = PageFile::Status::Ok;
                pageFile = PageFile::open(sourcePath, context.passphrase, status);
            }
        }

        if (pageFile && !interrupted) {
            pagePass.used = true;
            quint32 sequenceRoot = 0;
            BtreeReader pages(*pageFile);
            pages.survey();
            pagePass.unreadablePages = pages.unreadablePages();
            pagePass.page1Readable = pageFile->headerIntact();
            if (pageFile->headerPageCount() > 0)
                pagePass.pagesMissing = static_cast<quint32>(std::max<qint64>(
                    0, qint64(pageFile->headerPageCount()) -
                           QFileInfo(sourcePath).size() / std::max(1, pageFile->pageSize())));
            if (!schemaThroughSqlite) {
                pagePass.schemaFromPages = true;
                bool schemaComplete = false;
                sourceTables = tablesFromPages(pages, schemaComplete, sequenceRoot);
                if (sourceTables.isEmpty()) {
                    printError(QStringLiteral("no table definition of %1 can be read, not even page by page: "
                                              "nothing to salvage")
                                   .arg(sourcePath));
                    return ExitFailed;
                }
                if (sequenceRoot) {
                    const QVector<PageGap> gaps = pages.walk(sequenceRoot, [&](const PageRow& row) {
                        if (row.values.size() == 2 && row.values[0].type == RecordValue::Text &&
                            row.values[1].type == RecordValue::Integer)
                            sequences.append({QString::fromUtf8(row.values[0].bytes), row.values[1].integer});
                        return true;
                    });
                    sequencesRead = gaps.isEmpty();
                } else {
                    sequencesRead = false;
                }
                // Tables whose definition went with a damaged page of the schema: their rows can
                // only come from pages no readable page points to, read as this build defines them.
                QStringList named;
                for (const SourceTable& table : sourceTables) named << table.name;
                for (const QString& name : targetTables)
                    if (!named.contains(name) && !name.startsWith(QLatin1String("sqlite_"))) {
                        SourceTable table;
                        table.name = name;
                        table.definitionLost = true;
                        describeTable(out, table);
                        sourceTables.append(table);
                    }
                for (const SourceTable& table : sourceTables) {
                    // The engine's own tables are not copied, but their pages are still theirs.
                    if (table.definitionLost && kWrittenByTheEngine.contains(table.name))
                        notCopied.append(table);
                    if (!wanted(table)) continue;
                    TableResult result = resultFor(table);
                    result.unreadable.append({kMinRowid, kMaxRowid});
                    results.append(result);
                    belowSqlite.append(table);
                    belowSqliteResult.append(results.size() - 1);
                }
            }
            for (const auto& sequence : sequences)
                for (TableResult& result : results)
                    if (result.table == sequence.first) result.highestRowid = sequence.second;

            // Each table SQLite could not read whole, walked from its root: rows in its unreadable
            // ranges go in, and what the walk cannot reach either stays unreadable.
            auto insertRow = [&](RowWriter& rows, const SourceTable& table, const PageRow& row,
                                 TableResult& result) {
                const RowWriter::Result r =
                    rows.insert(row.values.size(), [&](sqlite3_stmt* statement, int parameter, int column) {
                        if (column == table.rowidColumn && row.values[column].type == RecordValue::Null)
                            sqlite3_bind_int64(statement, parameter, row.rowid);
                        else
                            bindRecordValue(statement, parameter, row.values[column]);
                    });
                if (r == RowWriter::Failed) {
                    error = rows.error();
                    return false;
                }
                ++result.readByPages;
                if (r == RowWriter::Refused)
                    ++result.refused;
                else
                    ++result.inserted;
                return true;
            };
            for (int i = 0; i < belowSqlite.size() && !interrupted; ++i) {
                const SourceTable& table = belowSqlite[i];
                TableResult& result = results[belowSqliteResult[i]];
                RowWriter rows(writer, table.name, table.columns);
                const QVector<Range> before = result.unreadable;
                const quint64 damagedBefore = pages.damagedCells();
                bool failed = false;
                const QVector<PageGap> gaps = pages.walk(table.root, [&](const PageRow& row) {
                    if (!inAny(before, row.rowid)) return true;
                    if (!insertRow(rows, table, row, result)) {
                        failed = true;
                        return false;
                    }
                    if ((result.readByPages & 1023) == 0 && interruptionRequested()) return false;
                    return true;
                });
                if (failed) {
                    printError(QStringLiteral("writing the new store failed at table %1: %2")
                                   .arg(table.name, error));
                    return ExitFailed;
                }
                if (interruptionRequested()) interrupted = true;
                result.unreadable = intersect(before, gaps);
                result.damagedCells += pages.damagedCells() - damagedBefore;
            }
            // Every other b-tree of the file walked without copying, so that only the leaves that
            // no readable page points to are left as orphans.
            {
                QVector<quint32> roots{sequenceRoot};
                if (!pagePass.schemaFromPages) {
                    bool schemaComplete = false;
                    for (const SourceTable& table : tablesFromPages(pages, schemaComplete, sequenceRoot))
                        roots << table.root;
                    roots << sequenceRoot;
                }
                for (const SourceTable& table : sourceTables) roots << table.root;
                for (quint32 root : roots)
                    if (root) pages.walk(root, [](const PageRow&) { return true; });
            }
            // Trees of pages that no readable page points to: the root of a table whose definition
            // is lost, or a subtree below a damaged page. A tree goes to the one table whose shape
            // fits every record, whose unreadable range holds all its rowids and whose id sequence
            // is not below them. When every tree is the root of a table whose definition is lost
            // (as many trees as such tables, no other page damaged), such a table has one tree, so
            // once it has it the other trees are not its; otherwise a tree that fits several tables
            // goes to none.
            struct OrphanTree {
                quint32 top = 0;
                quint64 rows = 0;
                qint64 last = kMinRowid;
                QVector<int> owners;   // into shapes
                bool counted = false;  // its rows lie in the range a table counts as lost
            };
            // The tables a tree may belong to: those read page by page, then those not copied.
            const QVector<SourceTable> shapes = belowSqlite + notCopied;
            const QVector<Range> everyRowid{{kMinRowid, kMaxRowid}};
            auto resultOf = [&](int i) {
                return i < belowSqlite.size() ? &results[belowSqliteResult[i]] : nullptr;
            };
            QVector<OrphanTree> trees;
            int emptyTops = 0;  // empty table leaves no page points to: only a table's root is one
            for (quint32 top : pages.orphanTops()) {
                if (interrupted) break;
                OrphanTree tree;
                tree.top = top;
                qint64 first = kMaxRowid;
                bool schemaRows = false, sequenceRows = true;
                QVector<bool> fits(shapes.size(), true);
                const QVector<PageGap> lookGaps = pages.walk(
                    top,
                    [&](const PageRow& row) {
                        ++tree.rows;
                        first = std::min(first, row.rowid);
                        tree.last = std::max(tree.last, row.rowid);
                        schemaRows = schemaRows || looksLikeSchemaRow(row);
                        sequenceRows = sequenceRows && row.values.size() == 2 &&
                                       row.values[0].type == RecordValue::Text &&
                                       row.values[1].type == RecordValue::Integer &&
                                       targetTables.contains(QString::fromUtf8(row.values[0].bytes));
                        for (int i = 0; i < shapes.size(); ++i) fits[i] = fits[i] && shapes[i].fits(row);
                        return true;
                    },
                    false);
                if (tree.rows == 0 && lookGaps.isEmpty()) ++emptyTops;
                if (tree.rows == 0 || schemaRows || sequenceRows) {
                    // sqlite_sequence whose definition went with the schema page: its rows are the
                    // table names of this build with their highest ids.
                    const bool readSequence = tree.rows > 0 && !schemaRows && pagePass.schemaFromPages &&
                                              sequenceRoot == 0 && sequences.isEmpty();
                    const QVector<PageGap> gaps = pages.walk(top, [&](const PageRow& row) {
                        if (readSequence)
                            sequences.append({QString::fromUtf8(row.values[0].bytes), row.values[1].integer});
                        return true;
                    });
                    if (readSequence) {
                        sequenceRoot = top;
                        sequencesRead = gaps.isEmpty();
                    }
                    continue;
                }
                for (int i = 0; i < shapes.size(); ++i) {
                    const QVector<Range>& ranges = resultOf(i) ? resultOf(i)->unreadable : everyRowid;
                    if (fits[i] && std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) {
                            return r.contains(first) && r.contains(tree.last);
                        }))
                        tree.owners << i;
                }
                trees.append(tree);
            }
            for (int i = 0; i < belowSqlite.size(); ++i) {
                TableResult& result = results[belowSqliteResult[i]];
                for (const auto& sequence : sequences)
                    if (sequence.first == result.table) result.highestRowid = sequence.second;
                // An AUTOINCREMENT table that sqlite_sequence does not name never held a row.
                if (belowSqlite[i].definitionLost && result.highestRowid < 0 && sequencesRead &&
                    sequenceRoot != 0 && autoincrement(belowSqlite[i].name))
                    result.highestRowid = 0;
            }
            // Whether every tree (empty ones too) is the root of a table whose definition is lost:
            // one tree for each such table, and no page damaged but those of the schema.
            int definitionsLost = 0;
            for (const SourceTable& table : shapes) definitionsLost += table.definitionLost ? 1 : 0;
            const QVector<PageGap> schemaGaps = pages.walk(
                1, [](const PageRow&) { return true; }, false);
            const bool onlyRootsOrphaned = definitionsLost > 0 &&
                                           trees.size() + emptyTops == definitionsLost &&
                                           pages.unreadablePages() <= static_cast<quint32>(schemaGaps.size());
            QVector<int> ownerOf(trees.size(), -1);
            QSet<int> taken;  // tables whose definition is lost that have their tree
            for (bool progress = true; progress;) {
                progress = false;
                for (int t = 0; t < trees.size(); ++t) {
                    if (ownerOf[t] >= 0) continue;
                    QVector<int> possible;
                    for (int i : trees[t].owners) {
                        const qint64 highest = resultOf(i) ? resultOf(i)->highestRowid : -1;
                        if (!taken.contains(i) && (highest < 0 || trees[t].last <= highest)) possible << i;
                    }
                    trees[t].counted = std::any_of(possible.begin(), possible.end(),
                                                   [&](int i) { return resultOf(i) != nullptr; });
                    if (possible.size() != 1) continue;
                    ownerOf[t] = possible.front();
                    if (onlyRootsOrphaned && shapes[possible.front()].definitionLost)
                        taken.insert(possible.front());
                    progress = true;
                }
            }
            for (int t = 0; t < trees.size() && !interrupted; ++t) {
                if (ownerOf[t] < 0 || !resultOf(ownerOf[t])) {
                    if (ownerOf[t] < 0) pagePass.unplacedRows += trees[t].rows;
                    if (ownerOf[t] < 0 && !trees[t].counted) pagePass.uncountedRows += trees[t].rows;
                    pages.walk(trees[t].top, [](const PageRow&) { return true; });
                    continue;
                }
                const SourceTable& table = belowSqlite[ownerOf[t]];
                TableResult& result = results[belowSqliteResult[ownerOf[t]]];
                RowWriter writerOfTable(writer, table.name, table.columns);
                const QVector<Range> before = result.unreadable;
                const quint64 damagedBefore = pages.damagedCells();
                bool failed = false;
                const QVector<PageGap> gaps = pages.walk(trees[t].top, [&](const PageRow& row) {
                    if (!inAny(before, row.rowid)) return true;
                    if (!insertRow(writerOfTable, table, row, result)) {
                        failed = true;
                        return false;
                    }
                    // The range of a table whose definition is lost is its tree's gaps when the
                    // tree is its whole b-tree (below); otherwise the range stays whole.
                    if (!table.definitionLost || !onlyRootsOrphaned) ++result.recoveredInRanges;
                    return true;
                });
                if (failed) {
                    printError(QStringLiteral("writing the new store failed at table %1: %2")
                                   .arg(table.name, error));
                    return ExitFailed;
                }
                result.damagedCells += pages.damagedCells() - damagedBefore;
                if (table.definitionLost && onlyRootsOrphaned) result.unreadable = intersect(before, gaps);
            }
            // Tables whose definition is lost that got no tree: empty when their roots are the empty
            // leaves no page points to (as many as they are, no other tree may be theirs, no page
            // damaged but those of the schema); otherwise what they held is not known.
            {
                QVector<int> treeless;
                for (int i = 0; i < belowSqlite.size(); ++i)
                    if (belowSqlite[i].definitionLost && !ownerOf.contains(i)) treeless << i;
                bool theirsElsewhere = false;
                for (int t = 0; t < trees.size(); ++t)
                    for (int i : trees[t].owners)
                        theirsElsewhere = theirsElsewhere || (ownerOf[t] < 0 && treeless.contains(i));
                const bool empty = !treeless.isEmpty() && treeless.size() == emptyTops && !theirsElsewhere &&
                                   pages.unreadablePages() <= static_cast<quint32>(schemaGaps.size());
                for (int i : treeless) {
                    TableResult& result = results[belowSqliteResult[i]];
                    if (empty)
                        result.unreadable.clear();
                    else if (result.highestRowid > 0)
                        result.highestRowid = -1;  // rows once given ids, not known to be lost
                }
            }
            // Leaves that no tree reaches (pages that point at each other in a loop).
            for (quint32 leaf : pages.orphanLeaves()) {
                const QVector<PageRow> rows = pages.leafRows(leaf);
                if (!rows.isEmpty() && !looksLikeSchemaRow(rows.front())) {
                    pagePass.unplacedRows += static_cast<quint64>(rows.size());
                    pagePass.uncountedRows += static_cast<quint64>(rows.size());
                }
            }
            pageFile.reset();
        }
        if (!interrupted && !keepSequences(writer, sequences, error)) {
            printError(QStringLiteral("writing the id sequences of the new store failed: %1").arg(error));
            return ExitFailed;
        }
        if (interrupted) {
            run(out, QStringLiteral("ROLLBACK"));
        } else if (!run(out, QStringLiteral("COMMIT")) ||
                   !run(out, QStringLiteral("PRAGMA synchronous = FULL")) ||
                   !run(out, QStringLiteral("PRAGMA journal_mode = WAL"))) {
            printError(QStringLiteral("writing the new store failed: %1")
                           .arg(QString::fromUtf8(sqlite3_errmsg(out))));
            return ExitFailed;
        }
        for (TableResult& result : results) {
            result.kept = count(out, result.table);
            result.unreadable = merged(result.unreadable);
            // Above its id sequence an AUTOINCREMENT table has had no row.
            if (result.highestRowid >= 0) {
                QVector<Range> below;
                for (Range r : result.unreadable) {
                    r.last = std::min(r.last, result.highestRowid);
                    if (r.last >= std::max<qint64>(r.first, 1)) below.append(r);
                }
                result.unreadable = below;
            }
        }
    }  // the new store's connection closes here: its WAL is checkpointed into the file and removed
    if (source) source->close();
    if (interrupted || interruptionRequested()) {
        printError(QStringLiteral("salvage interrupted; nothing written to %1").arg(target.dataDir));
        return kExitInterrupted;  // the working folder goes with `work`
    }
    if (std::rename(QFile::encodeName(made.storePath()).constData(),
                    QFile::encodeName(targetPath).constData()) != 0) {
        printError(QStringLiteral("cannot move the new store to %1").arg(targetPath));
        return ExitFailed;
    }

    quint64 read = 0, readByPages = 0, refused = 0, replaced = 0;
    qint64 lost = 0;
    bool lostUnknown = false;
    for (const TableResult& r : results) {
        read += r.read();
        readByPages += r.readByPages;
        refused += r.refused;
        // Every insert that succeeded added one row; fewer rows mean a later row replaced an
        // earlier one with the same unique key.
        if (r.kept >= 0 && static_cast<quint64>(r.kept) < r.inserted)
            replaced += r.inserted - static_cast<quint64>(r.kept);
        if (r.lost() < 0)
            lostUnknown = true;
        else
            lost += r.lost();
    }
    // Rows read but not copied that no table's count holds are lost too.
    lost += static_cast<qint64>(pagePass.uncountedRows);
    const bool complete = lost == 0 && !lostUnknown && pagePass.unplacedRows == 0 && wal.lostChanges == 0 &&
                          sequencesRead && !(wal.headerDamaged && wal.frames > 0);
    if (context.json) {
        QVector<QByteArray> items;
        for (const TableResult& r : results) {
            JsonObject o;
            o.add("table", r.table)
                .add("rowsRead", r.read())
                .add("rowsReadPageByPage", r.readByPages)
                .add("rowsLost", r.lost())
                .add("rowsRefused", r.refused)
                .add("rowsKept", r.kept);
            QVector<QByteArray> ranges;
            for (const Range& range : r.unreadable)
                ranges.append(JsonObject()
                                  .add("first", range.first == kMinRowid ? qint64(1) : range.first)
                                  .add("last", range.last)
                                  .text());
            o.addRaw("unreadable", jsonArray(ranges));
            items.append(o.text());
        }
        QVector<QByteArray> skippedItems;
        for (const QString& table : skipped) skippedItems.append(jsonString(table));
        printLine(QString::fromUtf8(JsonObject()
                                        .add("from", sourcePath)
                                        .add("to", targetPath)
                                        .add("rowsRead", read)
                                        .add("rowsReadPageByPage", readByPages)
                                        .add("rowsLost", lostUnknown ? qint64(-1) : lost)
                                        .add("rowsRefused", refused)
                                        .add("rowsReplaced", replaced)
                                        .add("rowsOnPagesOfNoTable", pagePass.unplacedRows)
                                        .add("logChangesLost", static_cast<quint64>(wal.lostChanges))
                                        .add("logHeaderDamaged", wal.headerDamaged && wal.frames > 0)
                                        .add("sequencesRead", sequencesRead)
                                        .add("schemaReadPageByPage", pagePass.schemaFromPages)
                                        .add("complete", complete)
                                        .addRaw("tables", jsonArray(items))
                                        .addRaw("skippedTables", jsonArray(skippedItems))
                                        .text()));
    } else {
        printLine(QStringLiteral("salvaged %1 into %2").arg(sourcePath, targetPath));
        TextTable table;
        table.addColumn(QStringLiteral("table"));
        table.addColumn(QStringLiteral("rows read"), TextTable::Right);
        table.addColumn(QStringLiteral("rows lost"), TextTable::Right);
        table.addColumn(QStringLiteral("rows kept"), TextTable::Right);
        table.addColumn(QStringLiteral("unreadable"));
        for (const TableResult& r : results)
            table.addRow({r.table, QString::number(r.read()),
                          r.lost() < 0 ? QStringLiteral("unknown") : QString::number(r.lost()),
                          QString::number(r.kept), r.rangesText()});
        table.print(outputWidth());
        for (const QString& name : skipped)
            printLine(QStringLiteral("not copied: table %1 is not one this build creates").arg(name));
        if (pagePass.schemaFromPages)
            printLine(
                QStringLiteral("SQLite cannot read the schema (%1): tables and rows were read page by page")
                    .arg(pagePass.page1Readable ? QStringLiteral("a page of it is damaged")
                                                : QStringLiteral("page 1 is damaged")));
        if (readByPages > 0 && !pagePass.schemaFromPages)
            printLine(QStringLiteral("%1 rows beyond what SQLite could read were read page by page")
                          .arg(readByPages));
        if (pagePass.pagesMissing > 0)
            printLine(QStringLiteral("the file is cut short: %1 pages its header counts are missing")
                          .arg(pagePass.pagesMissing));
        if (refused > 0)
            printLine(QStringLiteral(
                          "%1 rows read could not be copied (the new store refused their values): counted "
                          "as lost")
                          .arg(refused));
        if (replaced > 0)
            printLine(
                QStringLiteral("%1 rows read replaced an earlier row with the same unique key (the later one "
                               "kept, as the engine keeps it)")
                    .arg(replaced));
        if (pagePass.unplacedRows > 0)
            printLine(QStringLiteral(
                          "%1 rows on pages that no readable page points to fit no one table: not copied, "
                          "counted as lost")
                          .arg(pagePass.unplacedRows));
        if (!sequencesRead)
            printLine(
                QStringLiteral("the id sequences could not all be read: local ids above the highest one kept "
                               "may be given out again"));
    }
    if (const QString walLine = lostChangesText(wal); !walLine.isEmpty()) printError(walLine);
    if (!context.json)
        printLine(complete
                      ? QStringLiteral("nothing was lost")
                      : QStringLiteral("%1 rows read, %2 lost")
                            .arg(read)
                            .arg(lostUnknown ? QStringLiteral("an unknown number") : QString::number(lost)));
    return complete ? ExitOk : ExitFailed;
}

}  // namespace Kivdb
