// SearchText: the one definition of how message search reads text, shared by the index (what it
// stores), the query (what it asks the index) and the check of every candidate (the rule itself),
// so the index can only ever find a superset of what the rule accepts.
//
// What is read of a content: the content itself, or, when it is one JSON object (as Qt reads it),
// its string values at any depth, not its member names, each apart from the others.
// Folding, alike for a content and a query, with ICU: NFKC with full case folding, which also drops
// the invisible characters (zero-width space and joiners, soft hyphen); then the marks of the
// alphabets that read as well without them are left out (accents, Greek tonos, Arabic and Hebrew
// vowel points; not the kana voicing marks, nor the vowel signs of Indic scripts), as are emoji
// skin tones. "Straße" folds to "strasse", "Café" to "cafe", "ＡＢＣ" to "abc".
// Cutting the folded text: letters and digits of the scripts written without spaces (Han, Hiragana,
// Katakana with its prolonged sound mark, Hangul, Thai, Lao, Khmer, Myanmar) and emoji make runs;
// other letters and digits make words; a combining mark belongs to the word or run before it;
// everything else separates. A word term matches a word of the content that starts with it; a run
// term matches where the content holds it contiguously.
//
// The index holds every prefix (up to ten characters) of each word of a message, and each
// character and each pair of neighbouring characters of a run, all separated by spaces, for
// SQLite's simple tokenizer, which splits only on ASCII characters that are not letters or digits
// and keeps every other byte. So every term is asked as exact tokens.
//
// Threads: every function may be called from any thread; each thread keeps its own scratch buffers.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "KivCommonEngine/ChatMsg.h"

namespace KivEngine {
namespace SearchText {

struct Term {
    bool cjk = false;  // a run (matched as a substring), not a word (matched as a word's start)
    QString text;      // folded
};

// The distinct terms of a search text, in order of first occurrence.
std::vector<Term> terms(const QString& text);

// Whether content matches every term (the rule, in plain code).
bool matches(const std::vector<Term>& terms, const QString& content);

// A part of a content, in UTF-16 units (QString positions) of the content as stored.
struct TextRange {
    int start;
    int length;
};

// The parts of content that matched the terms (every place each term matched), sorted, with
// overlapping or touching parts joined; empty when content does not match every term.
std::vector<TextRange> matchedRanges(const std::vector<Term>& terms, const QString& content);

// Whether a message is one that a history page shows as a message.
bool isShown(bool isDeleted, bool isUndone, int type);

// The index's text of a content: its word prefixes and run characters and pairs, space separated.
QString indexText(const QString& content);

// The index's tokens for the terms, each as column:token: every word as its prefix token, every run
// as its character (one) or every pair of neighbouring characters (more).
QStringList matchTokens(const std::vector<Term>& terms, const QString& column);

// The index's token of a conversation.
QString conversationToken(const ClusterID& conversation);

// A 64-bit fingerprint of everything the index holds for one message.
qint64 fingerprint(const ClusterID& conversation, bool shown, const QString& content);

}  // namespace SearchText
}  // namespace KivEngine
