// MessageSearchText: the one definition of how message search reads text, shared by the index
// (what it stores), the query (what it asks the index) and the check of every candidate (the rule
// itself), so the index can only ever find a superset of what the rule accepts.
//
// Text is cut into runs of CJK characters (Han, Hiragana, Katakana, Hangul) and runs of other
// letters and digits; everything else separates. A word is a letters-and-digits run, compared
// case-folded. The index holds every prefix (up to ten characters) of each folded word of a message,
// and each CJK character and each pair of neighbouring CJK characters of a run, all separated by
// spaces, for SQLite's simple tokenizer, which splits only on ASCII characters that are not letters
// or digits and keeps every other byte. So every term is asked as exact tokens.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "KivCommonEngine/ChatMsg.h"

namespace KivEngine {
namespace SearchText {

struct Term {
    bool cjk = false;
    QString text;  // a word: case-folded; a CJK run: as written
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

// The index's text of a content: its words and CJK characters and pairs, space separated.
QString indexText(const QString& content);

// The index query for the terms (an FTS MATCH expression on the column named column): every word as
// its prefix token, every CJK run as its character (one) or every pair of it (more).
QString matchExpression(const std::vector<Term>& terms, const QString& column);
// The same, one token (column:token) per element.
QStringList matchTokens(const std::vector<Term>& terms, const QString& column);

// The index's token of a conversation.
QString conversationToken(const ClusterID& conversation);

// A 64-bit fingerprint of everything the index holds for one message.
qint64 fingerprint(const ClusterID& conversation, bool shown, const QString& content);

}  // namespace SearchText
}  // namespace KivEngine
