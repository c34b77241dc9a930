// The record types' stream and text forms: round trips, and any bytes at all read without harm.
#include <gtest/gtest.h>

#include <QDataStream>
#include <QIODevice>
#include <random>

#include "KivCommonEngine/KivCommonEngine.h"

using namespace KivEngine;

namespace {

// Writes the ids as a four-byte count followed by eight bytes for each id, so {11, 22, 33} gives 4
// + 3 * 8 = 28 bytes. The tests below cut and extend this form by hand and depend on that layout.
QByteArray mentionsBytes(const QVector<quint64>& mentions) {
    ChatMsg msg;
    msg.setMentions(mentions);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Writer and reader must set the same stream version, as QDataStream's encoding depends on it.
    out.setVersion(KivEngine::kStoreStreamVersion);
    msg.serializeMentions(out);
    return bytes;
}

QVector<quint64> readMentions(const QByteArray& bytes) {
    ChatMsg msg;
    // The 42 is there to be replaced: a reader that returned early and left the list alone would
    // show up as a stray 42.
    msg.setMentions({42});
    QDataStream in(bytes);
    in.setVersion(KivEngine::kStoreStreamVersion);
    msg.deserializeMentions(in);
    return msg.mentions();
}

QVector<quint64> readMentionBytes(const QByteArray& bytes) {
    ChatMsg msg;
    msg.setMentions({42});
    msg.deserializeMentions(bytes.constData(), bytes.size());
    return msg.mentions();
}

QByteArray configBytes(const ClusterInfo::UserConfig& config) {
    ClusterInfo info;
    info.setUserConfig(config);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(KivEngine::kStoreStreamVersion);
    info.serializeUserConfig(out);
    return bytes;
}

ClusterInfo::UserConfig readConfig(const QByteArray& bytes) {
    ClusterInfo info;
    ClusterInfo::UserConfig previous;
    // A remark that neither the default nor the tested config has, so a failed read that keeps the
    // old value can be told from one that resets it.
    previous.remark = "previous";
    info.setUserConfig(previous);
    QDataStream in(bytes);
    in.setVersion(KivEngine::kStoreStreamVersion);
    info.deserializeUserConfig(in);
    return info.userConfig();
}

// Every prefix of a valid form, a few hostile headers, and seeded random bytes.
std::vector<QByteArray> hostileInputs(const QByteArray& valid) {
    std::vector<QByteArray> inputs;
    // Stops one byte short of the full form, so every input from this loop is cut off somewhere,
    // starting with the empty one.
    for (int n = 0; n < valid.size(); ++n) inputs.push_back(valid.left(n));
    inputs.push_back(QByteArray("\xff\xff\xff\xff", 4));  // a huge count, no data
    // The length is passed because the literal holds zero bytes, at the first of which QByteArray
    // would otherwise stop.
    inputs.push_back(QByteArray("\x4b\x49\x47\x43\x01\0\0\0\0\0\x7f\xff\xff\xfe", 14));  // huge string
    // The fixed seed gives the same noise on every run, so a failing input comes back.
    std::mt19937 random(7);
    for (int i = 0; i < 500; ++i) {
        QByteArray noise(int(random() % 300), '\0');
        for (char& c : noise) c = char(random());
        inputs.push_back(noise);
    }
    return inputs;
}

TEST(KivCommonEngine, MentionsRoundTripAndSurviveAnyBytes) {
    const QVector<quint64> cases[] = {{}, {0}, {1, 0xFFFFFFFFFFFFFFFFull, 7}};
    for (const auto& mentions : cases) EXPECT_EQ(readMentions(mentionsBytes(mentions)), mentions);
    EXPECT_TRUE(readMentions(QByteArray()).isEmpty()) << "a NULL column reads as no mentions";

    const QByteArray valid = mentionsBytes({11, 22, 33});
    for (const QByteArray& bytes : hostileInputs(valid)) {
        const QVector<quint64> read = readMentions(bytes);
        // A bare count of four bytes must therefore give an empty list, whatever number it claims.
        EXPECT_LE(read.size() * 8, bytes.size()) << "never more ids than the bytes hold";
    }
    // 27 of 28 bytes leave the third id one byte short: the two complete ids stay and the broken
    // one is dropped.
    EXPECT_EQ(readMentions(valid.left(valid.size() - 1)), (QVector<quint64>{11, 22}))
        << "partial, not garbage";
}

// The row reader's form without a stream reads every input exactly as the stream does.
TEST(KivCommonEngine, MentionsReadFromBytesAsTheStreamReadsThem) {
    std::vector<QByteArray> inputs = hostileInputs(mentionsBytes({11, 22, 33}));
    for (const auto& mentions : {QVector<quint64>{}, {0}, {1, 0xFFFFFFFFFFFFFFFFull, 0x0102030405060708ull}})
        inputs.push_back(mentionsBytes(mentions));
    inputs.push_back(mentionsBytes({5, 6}) + QByteArray("\x01\x02\x03", 3));  // bytes after the last id
    // Count 1, then 0x8000000000000001: assembling the id from signed chars without a mask would
    // spoil it.
    inputs.push_back(QByteArray("\0\0\0\x01\x80\0\0\0\0\0\0\x01", 12));       // an id with its top bit set
    inputs.push_back(QByteArray());
    // Fewer ids counted than the bytes hold: only the counted ones are read.
    const QByteArray eightMore("\0\0\0\0\0\0\0\x07", 8);
    inputs.push_back(QByteArray("\0\0\0\0", 4) + eightMore);
    inputs.push_back(QByteArray("\0\0\0\x01", 4) + eightMore + eightMore);
    inputs.push_back(mentionsBytes({5, 6}) + eightMore);
    for (const QByteArray& bytes : inputs)
        EXPECT_EQ(readMentionBytes(bytes), readMentions(bytes)) << bytes.toHex().constData();
    // The loop only shows that both readers agree; these fixed results also catch a mistake they
    // share.
    EXPECT_EQ(readMentionBytes(QByteArray("\0\0\0\x01", 4) + eightMore + eightMore), (QVector<quint64>{7}));
    EXPECT_EQ(readMentionBytes(mentionsBytes({5, 6}) + eightMore), (QVector<quint64>{5, 6}));
    // The bytes of the second id all differ, so a wrong byte order cannot pass.
    EXPECT_EQ(readMentionBytes(mentionsBytes({1, 0x0102030405060708ull})),
              (QVector<quint64>{1, 0x0102030405060708ull}));
    ChatMsg msg;
    msg.setMentions({9});
    msg.deserializeMentions(nullptr, 0);
    EXPECT_TRUE(msg.mentions().isEmpty()) << "a NULL column reads as no mentions";
}

TEST(KivCommonEngine, UserConfigRoundTripsAndUnreadableBytesGiveTheDefault) {
    ClusterInfo::UserConfig config;
    config.notifySetting = 2;
    config.isTop = true;
    config.remark = QString::fromUtf8("班级 'remark'");
    config.values = {{"a", "1"}, {"b", QString()}};
    EXPECT_EQ(readConfig(configBytes(config)), config);
    // Writing a default config must still clear the reader's previous remark.
    EXPECT_EQ(readConfig(configBytes({})), ClusterInfo::UserConfig{});

    const QByteArray valid = configBytes(config);
    for (const QByteArray& bytes : hostileInputs(valid)) {
        const ClusterInfo::UserConfig read = readConfig(bytes);
        // Either outcome passes, but a mix, such as the new notifySetting with an empty remark,
        // fails.
        EXPECT_TRUE(read == ClusterInfo::UserConfig{} || read == config)
            << "all or nothing, never the old value";
    }
}

TEST(KivCommonEngine, GroupNoticeStatusRoundTripsAndBadTextGivesEmpty) {
    // The last text contains the quote, comma and brackets that the form itself is built from, so
    // it survives only if they are escaped.
    const GroupNoticeInfo::Status cases[] = {{0, {}}, {-3, {"a", ""}}, {7, {QString::fromUtf8("\"q\",[]é")}}};
    for (const auto& status : cases) {
        const QString text = GroupNoticeInfo::serializeGroupNoticeStatus(status);
        EXPECT_EQ(GroupNoticeInfo::deserializeGroupNoticeStatus(text), status) << text.toStdString();
    }
    // Each text breaks the expected pair of a number and a list of strings in its own way. No part
    // may be kept: "[1,2]" must not return the 1.
    const char* bad[] = {"",
                         "abc",
                         "[1]",
                         "[\"x\",[]]",
                         "{\"a\":1}",
                         "[1,2]",
                         "[1,[2,\"s\"],3]",
                         "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["};
    for (const char* text : bad) {
        const auto status = GroupNoticeInfo::deserializeGroupNoticeStatus(QString::fromUtf8(text));
        EXPECT_EQ(status.first, 0) << text;
        EXPECT_TRUE(status.second.isEmpty()) << text;
    }
    // Nesting this deep would exhaust the stack of a parser that recursed once per bracket without
    // a limit.
    EXPECT_EQ(GroupNoticeInfo::deserializeGroupNoticeStatus(QString(100000, '[')).first, 0);
}

}  // namespace
