// SearchText, the matching rule of message search, on texts alone: the parts of a content that a
// search's terms matched, as UTF-16 positions of the content as stored. The rule's answers
// themselves are tested through searchChatMsgs, against the brute-force search of the tests.
#include <gtest/gtest.h>

#include <QString>
#include <vector>

#include "search/SearchText.h"

namespace {

using KivEngine::SearchText::TextRange;

// Each matched part as the text it covers, in order.
std::vector<QString> matchedParts(const QString& query, const QString& content) {
    std::vector<QString> parts;
    for (const TextRange& r :
         KivEngine::SearchText::matchedRanges(KivEngine::SearchText::terms(query), content)) {
        EXPECT_GE(r.start, 0);
        EXPECT_GT(r.length, 0);
        EXPECT_LE(r.start + r.length, content.size());
        parts.push_back(content.mid(r.start, r.length));
    }
    return parts;
}

TEST(SearchText, MatchedRanges) {
    struct Case {
        const char* query;
        const char* content;
        std::vector<const char*> parts;
    } cases[] = {
        {"alp", "Alpine lake", {"Alp"}},
        {"lake alp", "Alpine lake, alpha", {"Alp", "lake", "alp"}},
        {"好世", "你好世界好世", {"好世", "好世"}},
        {"好 世界", "你好世界", {"好世界"}},
        {"course", "homework", {}},
        {"course home", "homework", {}},
        {"𠀁", "𠀀𠀁 wide", {"𠀁"}},
        // Through folding, back to the units of the content as stored.
        {"strasse", "Straße", {"Straße"}},
        {"stras", "Straße", {"Straß"}},
        {"istanbul", "İstanbul'a", {"İstanbul"}},
        {"cafe", "cafe\u0301 au lait", {"cafe\u0301"}},
        {"café", "CAFÉ", {"CAFÉ"}},
        {"fine", "ﬁne", {"ﬁne"}},
        {"ガイド", "ｶﾞｲﾄﾞ!", {"ｶﾞｲﾄﾞ"}},
        {"foobar", "foo\u200Bbar", {"foo\u200Bbar"}},
        {"ดีครับ", "สวัสดีครับ", {"ดีครับ"}},
        {"😀", "hello😀world", {"😀"}},
        {"👍", "ok 👍🏽", {"👍"}},
        {"हिं", "हिंदी", {"हिं"}},
        // Inside the string values of a JSON content, escapes and all.
        {"homework", R"({"text":"homework due","homework":1})", {"homework"}},
        {"cafe 你", R"({"t":"caf\u00e9 \u4f60\u597d"})", {R"(caf\u00e9)", R"(\u4f60)"}},
        {"text", R"({"text":"homework"})", {}},
    };
    for (const Case& c : cases) {
        std::vector<QString> expected;
        for (const char* part : c.parts) expected.push_back(QString::fromUtf8(part));
        EXPECT_EQ(matchedParts(QString::fromUtf8(c.query), QString::fromUtf8(c.content)), expected)
            << "query '" << c.query << "' content '" << c.content << "'";
    }
}

}  // namespace
