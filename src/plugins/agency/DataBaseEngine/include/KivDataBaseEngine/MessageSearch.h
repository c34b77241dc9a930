// Message search: the messages of the history found by the words of their content.
//
// Who calls it: any host thread, between the engine's init(uid) and DataBaseEngine::release(), like
// the engine's operations. The index lives in its own file beside the store
// (<data dir>/history/CH<uid>S_3.0_search.db, encrypted with a key derived from the store's own key; without
// "S" and plain when the store is) and is derived data: it may be deleted at any time, and init rebuilds it
// in the background. What a search finds: every candidate is checked against the row as it is
// stored, so a search never returns a message that does not match as the store now holds it (one
// deleted or changed meanwhile, by anyone, is left out). Rows written through this process's engine
// are found as soon as the write has returned; a search never waits for a write under way (it
// answers for the writes that had returned when it began). Rows written by another process's engine
// are found once that engine has brought the shared index up to date (in its background, at its
// next search, or at its release). Rows that a program writing the store without the engine (the
// sqlcipher shell, for one) inserts or changes so that they match are found only after the next
// init of an engine for the store, or rebuildSearchIndex(); until then a search misses them. While
// the index is being built (after a first start, or once the index file is gone), rebuilt, or fails
// (a busy or failing file, a damaged page), a search reads the store itself, newest first, with the
// same rule: slower on a large store (a term that few messages hold means reading them all), never
// wrong; in the first two seconds after init it first waits up to half a second for the start-up
// walk. A damaged or foreign index file is replaced and built again in the background (never while
// another process has it open); any other failure of the index is tried again after a growing pause.
//
// Searched: the ChatMsg rows (messages the server has accepted) that a history page shows as
// messages: not deleted, not undone, not of the four command types (Undo, Modify, Hide,
// SensitiveCmd). Unsent messages join once onChatMsgSentSuccess moves them.
//
// What is read of a content: the content itself, or, when it is one JSON object (as Qt reads it;
// the one-member content update writes one), its string values at any depth, not its member names.
//
// One form of each text, for the content and the query alike (with ICU): compatibility forms
// folded (NFKC: "ﬁ" is "fi", "ＡＢＣ１２３" is "abc123"), full case folding ("Straße" is "strasse",
// "İstanbul" is "istanbul"), invisible characters dropped (zero-width space and joiners, soft
// hyphen: "foo"+U+200B+"bar" is "foobar"), and left out: the nonspacing marks of Latin, Greek,
// Cyrillic, Hebrew, Arabic and Syriac and the marks shared by scripts ("café", composed or not, is
// "cafe"; "οδός" is "οδος"; "مَرْحَبًا" is "مرحبا"), but for the kana voicing marks, and emoji skin
// tones. The marks of other scripts (Devanagari vowel signs, Thai tone marks) stay.
//
// Terms: the folded text is cut into runs and words. Letters and digits of the scripts written
// without spaces (Han, Hiragana, Katakana, Hangul, Thai, Lao, Khmer, Myanmar; by script extensions,
// so the prolonged sound mark "ー" belongs to kana) and emoji make runs; other letters and digits
// make words; a combining mark belongs to the word or run before it ("हिंदी" is one word);
// everything else separates. A message matches when every term matches its content: a word term
// matches a word of the content that starts with it ("alp" finds "Alpine"); a run term matches
// where the content holds that run contiguously ("好世" finds "你好世界", "ดีครับ" finds
// "สวัสดีครับ", "😀" finds "hello😀world"; "コーヒー" does not find "コーラとヒーター").
#pragma once

#include <QString>
#include <memory>
#include <optional>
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

// ---- A query beside the text ----------------------------------------------------------------------
//
// The same search with filters, highlights and the size of the answer. Every filter is applied
// inside the search, before the page is cut: a page holds limit hits whenever that many exist below
// beforeLocalID, and paging on from the last hit's local id gives every hit once, in order. Called
// like searchChatMsgs above, from any host thread between init and release. Set the members by name
// (the struct grows as filters are added).

struct ChatMsgSearchQuery {
    QString text;                           // the words to find, as for searchChatMsgs above
    std::optional<ClusterID> conversation;  // only this conversation's messages
    std::optional<quint64> talkerUID;       // only messages of this sender (ChatMsg::talkerUID())
    std::optional<qint64> fromTime;         // only messages whose time() is at least this
    std::optional<qint64> toTime;           // only messages whose time() is at most this
    std::vector<ChatMsgType> types;         // only messages of these types; empty: of any type searched
    quint64 beforeLocalID = 0;              // only local ids below this (0: from the newest)
    int limit = 50;                         // hits per page (negative: every hit; 0: none, see more)
    bool countAll = false;                  // also count every hit of the query (see total)
};

// A part of a message's content that matched a term: UTF-16 offsets into ChatMsg::content() as
// stored, in QString units (so content().mid(start, length) is the part).
struct ChatMsgHighlight {
    int start = 0;
    int length = 0;
};

struct ChatMsgSearchHit {
    std::shared_ptr<ChatMsg> message;  // filled from the row as it is now, as a lookup fills it
    // The parts of the content that matched the query's terms (every term has at least one),
    // ascending and not overlapping.
    std::vector<ChatMsgHighlight> highlights;
};

struct ChatMsgSearchResult {
    std::vector<ChatMsgSearchHit> hits;  // newest first (by local id), at most limit
    bool more = false;                   // hits exist below the last one of this page
    // With countAll: the number of hits of the query in the whole store, whatever beforeLocalID
    // and limit say (each candidate is checked, so this costs a read of every hit); else -1.
    qint64 total = -1;
};

// The messages of the initialised engine's store that match query.text and every filter given,
// newest first, with their highlights. True with no hit when nothing matches or the text has no
// term (more false, total 0 when asked); false (logged) before init or on failure, result empty
// (total -1).
KIVDATABASEENGINE_EXPORT bool searchChatMsgs(const ChatMsgSearchQuery& query, ChatMsgSearchResult& result);

// Replaces the index file with one built anew from the store, whatever the file held (damaged, of
// another layout, not an index); true when done, false when the file cannot be made or written.
// Searches meanwhile read the store; the engine's other operations go on.
KIVDATABASEENGINE_EXPORT bool rebuildSearchIndex();

}  // namespace KivEngine
