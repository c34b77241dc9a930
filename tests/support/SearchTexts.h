// SearchTexts: the random message texts and queries of the search suites and their writer process:
// mixed Latin and CJK words, with case, accents, digits, punctuation and characters beyond 16 bits.
#pragma once

#include <QString>
#include <QStringList>
#include <random>

namespace SearchOracle {

// Texts of mixed Latin and CJK words, with case, accents, digits and punctuation.
inline QString randomText(std::mt19937& random) {
    static const QStringList words = {
        QStringLiteral("Alpine"),   QStringLiteral("ALPHA"),    QStringLiteral("alpha2"),
        QStringLiteral("homework"), QStringLiteral("HomeWork"), QStringLiteral("course"),
        QStringLiteral("Über"),     QStringLiteral("café"),     QStringLiteral("CAFÉ"),
        QStringLiteral("Москва"),   QStringLiteral("teacher"),  QStringLiteral("42"),
        QStringLiteral("你好世界"), QStringLiteral("课堂"),     QStringLiteral("作业"),
        QStringLiteral("老师好"),   QStringLiteral("世界"),     QStringLiteral("ひらがな"),
        QStringLiteral("カタカナ"), QStringLiteral("한국어"),   QStringLiteral("好"),
        QStringLiteral("abc你好"),  QStringLiteral("x1y2"),     QStringLiteral("𠀀𠀁")};
    static const QStringList separators = {QStringLiteral(" "), QStringLiteral(", "), QStringLiteral("!"),
                                           QStringLiteral(""),  QStringLiteral("-"),  QStringLiteral("。")};
    QString text;
    const int n = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < n; ++i) {
        text += words[std::uniform_int_distribution<int>(0, words.size() - 1)(random)];
        text += separators[std::uniform_int_distribution<int>(0, separators.size() - 1)(random)];
    }
    return text;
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
                                        QStringLiteral("好 好")};
    return queries[std::uniform_int_distribution<int>(0, queries.size() - 1)(random)];
}

}  // namespace SearchOracle
