// SearchTexts: the random message texts and queries of the search suites and their writer process:
// mixed Latin and CJK words, with case, accents, digits, punctuation and characters beyond 16 bits,
// one word in several forms, the scripts that cut words their own way, emoji, and JSON objects.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <random>

namespace SearchOracle {

// Texts of mixed Latin and CJK words, with case, accents, digits and punctuation.
inline QString randomText(std::mt19937& random) {
    static const QStringList words = {
        QStringLiteral("Alpine"), QStringLiteral("ALPHA"), QStringLiteral("alpha2"),
        QStringLiteral("homework"), QStringLiteral("HomeWork"), QStringLiteral("course"),
        QStringLiteral("Über"), QStringLiteral("café"), QStringLiteral("CAFÉ"), QStringLiteral("Москва"),
        QStringLiteral("teacher"), QStringLiteral("42"), QStringLiteral("你好世界"), QStringLiteral("课堂"),
        QStringLiteral("作业"), QStringLiteral("老师好"), QStringLiteral("世界"), QStringLiteral("ひらがな"),
        QStringLiteral("カタカナ"), QStringLiteral("한국어"), QStringLiteral("好"), QStringLiteral("abc你好"),
        QStringLiteral("x1y2"), QStringLiteral("𠀀𠀁"),
        // One word in several forms, and words of scripts cut in their own ways.
        QStringLiteral("Straße"), QStringLiteral("STRASSE"), QStringLiteral("İstanbul'a"),
        QStringLiteral("cafe\u0301"), QStringLiteral("οδός"), QStringLiteral("ΟΔΟΣ"), QStringLiteral("ﬁne"),
        QStringLiteral("ＡＢＣ１２３"), QStringLiteral("हिंदी"), QStringLiteral("مَرْحَبًا"),
        QStringLiteral("مرحبا"), QStringLiteral("コーヒー"), QStringLiteral("コーラとヒーター"),
        QStringLiteral("foo\u200Bbar"), QStringLiteral("soft\u00ADware"), QStringLiteral("สวัสดีครับ"),
        QStringLiteral("ສະບາຍດີ"), QStringLiteral("hello😀world"), QStringLiteral("👍🏽"),
        QStringLiteral("😀")};
    static const QStringList separators = {QStringLiteral(" "), QStringLiteral(", "), QStringLiteral("!"),
                                           QStringLiteral(""),  QStringLiteral("-"),  QStringLiteral("。")};
    const auto someWords = [&] {
        QString text;
        const int n = std::uniform_int_distribution<int>(0, 6)(random);
        for (int i = 0; i < n; ++i) {
            text += words[std::uniform_int_distribution<int>(0, words.size() - 1)(random)];
            text += separators[std::uniform_int_distribution<int>(0, separators.size() - 1)(random)];
        }
        return text;
    };
    // One text in five is a JSON object, as the one-member content update writes, with words in
    // its member names that only the values may match.
    if (std::uniform_int_distribution<int>(0, 4)(random) != 0) return someWords();
    QJsonObject object;
    object.insert(QStringLiteral("text"), someWords());
    if (std::uniform_int_distribution<int>(0, 1)(random)) object.insert(QStringLiteral("url"), someWords());
    if (std::uniform_int_distribution<int>(0, 1)(random))
        object.insert(QStringLiteral("course"),
                      QJsonArray{someWords(), 42, QJsonObject{{"homework", someWords()}}});
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Queries: prefixes of words, CJK pieces, pairs of terms, and terms no message holds.
inline QString randomQuery(std::mt19937& random) {
    static const QStringList queries = {QStringLiteral("alp"),
                                        QStringLiteral("ALPHA"),
                                        QStringLiteral("alpha2"),
                                        QStringLiteral("home"),
                                        QStringLiteral("homework course"),
                                        QStringLiteral("über"),
                                        QStringLiteral("CAFÉ"),
                                        QStringLiteral("моск"),
                                        QStringLiteral("好世"),
                                        QStringLiteral("你"),
                                        QStringLiteral("世界 alp"),
                                        QStringLiteral("课堂作业"),
                                        QStringLiteral("老师"),
                                        QStringLiteral("らが"),
                                        QStringLiteral("カタ"),
                                        QStringLiteral("국어"),
                                        QStringLiteral("4"),
                                        QStringLiteral("x1"),
                                        QStringLiteral("y2"),
                                        QStringLiteral("abc 你好"),
                                        QStringLiteral("界你"),
                                        QStringLiteral("zebra"),
                                        QStringLiteral("lpine"),
                                        QStringLiteral("𠀁"),
                                        QStringLiteral("t, c!"),
                                        QStringLiteral("!!"),
                                        QStringLiteral("好 好"),
                                        QStringLiteral("strasse"),
                                        QStringLiteral("STRAßE"),
                                        QStringLiteral("istanbul"),
                                        QStringLiteral("café"),
                                        QStringLiteral("οδος"),
                                        QStringLiteral("fine abc12"),
                                        QStringLiteral("हिंदी"),
                                        QStringLiteral("हिं"),
                                        QStringLiteral("مرحبا"),
                                        QStringLiteral("コーヒー"),
                                        QStringLiteral("ヒー"),
                                        QStringLiteral("foobar"),
                                        QStringLiteral("software"),
                                        QStringLiteral("ดีครับ"),
                                        QStringLiteral("ບາຍ"),
                                        QStringLiteral("😀"),
                                        QStringLiteral("👍"),
                                        QStringLiteral("text"),
                                        QStringLiteral("url")};
    return queries[std::uniform_int_distribution<int>(0, queries.size() - 1)(random)];
}

}  // namespace SearchOracle
