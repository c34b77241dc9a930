// Message search: the messages of the history found by the words of their content.
//
// Who calls it: any host thread, between the engine's init(uid) and DataBaseEngine::release(), like
// the engine's operations. The index lives in its own file beside the store
// (<data dir>/history/CH<uid>S_3.0_search.db, encrypted with the store's passphrase; without "S" and
// plain when the store is) and is derived data: it may be deleted at any time, and init rebuilds it
// in the background. What a search finds: every candidate is checked against the row as it is
// stored, so a search never returns a message that does not match as the store now holds it (one
// deleted or changed meanwhile, by anyone, is left out). Rows written through this process's engine
// are found as soon as the write has returned: a search first brings the index up to date with
// them (waiting for a write under way to end); rows written by another process's engine, once that
// engine has brought the shared index up to date (in its background, or at its next search). Rows that a
// program writing the store without the engine (the sqlcipher shell, for one) inserts or changes so that they
// match are found only after the next init of an engine for the store, or rebuildSearchIndex(); until then a
// search misses them. After a first start, or once the index file is gone, init walks the whole store in the
// background; a search waits until that walk is done (DataBaseEngine.h, init).
//
// Searched: the ChatMsg rows (messages the server has accepted) that a history page shows as
// messages: not deleted, not undone, not of the four command types (Undo, Modify, Hide,
// SensitiveCmd). Unsent messages join once onChatMsgSentSuccess moves them.
//
// Terms: the text is cut into runs of CJK characters (Han, Hiragana, Katakana, Hangul) and runs of
// other letters and digits; everything else separates. A message matches when every term matches
// its content: a letters-and-digits term matches a word of the content that starts with it,
// case-insensitively ("alp" finds "Alpine"); a CJK term matches where the content holds that run of
// characters contiguously ("好世" finds "你好世界").
#pragma once

#include <QString>
#include <memory>
#include <vector>

#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/ClusterID.h"
#include "KivDataBaseEngine/KivDataBaseEngineExport.h"

namespace KivEngine {

// Messages of the initialised engine's store whose content matches every term of text, newest
// first (by local id), at most limit (a negative limit: no limit); of one conversation when
// conversation is given; only those with a local id below beforeLocalID when it is not 0 (pass the
// last result's local id to page on). Records are filled from the row as it is now, as the message
// lookups fill them. True with an empty out when nothing matches or text has no term; false (logged)
// before init or on failure, out empty.
KIVDATABASEENGINE_EXPORT bool searchChatMsgs(const QString& text, std::vector<std::shared_ptr<ChatMsg>>& out,
                                             int limit, const ClusterID* conversation = nullptr,
                                             quint64 beforeLocalID = 0);

// Drops the index and builds it again from the store; true when done. Searches meanwhile wait for
// it; the engine's other operations go on.
KIVDATABASEENGINE_EXPORT bool rebuildSearchIndex();

}  // namespace KivEngine
