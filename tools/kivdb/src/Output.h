// What kivdb writes: text tables cut to the terminal width, JSON text, progress bars.
//
// JSON is written by hand rather than through QJsonDocument, which keeps numbers as doubles: ids
// and times are 64-bit and must come out exactly. Everything here runs on the main thread.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdio>

namespace Kivdb {

// Columns of the terminal when standard output is one, else 100.
int outputWidth();

// The text on one line (line breaks and tabs become spaces), cut to at most width characters
// with "…" at the end when it was longer.
QString cutText(const QString& text, int width);

// Writes UTF-8 text and a line break to standard output.
void printLine(const QString& text = QString());
// Whether the command wrote anything to standard output (with --json: its JSON result); text
// written without printLine is marked with markOutputWritten.
void markOutputWritten();
bool outputWritten();

// A text table: a header, rows, columns two spaces apart. The last column takes what is left of
// the width and is cut; the others are as wide as their longest cell.
class TextTable {
public:
    enum Align { Left, Right };
    // minWidth keeps columns of consecutive tables (pages) aligned.
    void addColumn(const QString& title, Align align = Left, int minWidth = 0);
    void addRow(const QStringList& cells);
    bool isEmpty() const { return m_rows.isEmpty(); }
    void print(int width, bool withHeader = true) const;

private:
    QStringList m_titles;
    QVector<Align> m_aligns;
    QVector<int> m_minWidths;
    QVector<QStringList> m_rows;
};

// JSON text of a string, with quotes.
QByteArray jsonString(const QString& text);

// Builds one JSON object member by member.
class JsonObject {
public:
    JsonObject& add(const char* key, const QString& value);
    JsonObject& add(const char* key, const char* value) { return add(key, QString::fromUtf8(value)); }
    JsonObject& add(const char* key, qint64 value);
    JsonObject& add(const char* key, quint64 value);
    JsonObject& add(const char* key, int value) { return add(key, static_cast<qint64>(value)); }
    JsonObject& add(const char* key, unsigned int value) { return add(key, static_cast<quint64>(value)); }
    JsonObject& add(const char* key, bool value);
    JsonObject& addNull(const char* key);
    // A value that is already JSON text (an object or an array).
    JsonObject& addRaw(const char* key, const QByteArray& json);
    JsonObject& addRaw(const QString& key, const QByteArray& json);
    QByteArray text() const { return m_text + '}'; }

private:
    void key(const QByteArray& quotedKey);
    QByteArray m_text = "{";
};

// Joins JSON values into an array.
QByteArray jsonArray(const QVector<QByteArray>& values);

// A progress bar on standard error, drawn only when standard error is a terminal; at most ten
// redraws a second.
class Progress {
public:
    Progress(const QString& label, quint64 total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance(quint64 steps = 1);
    void finish();

private:
    void draw();

    QString m_label;
    quint64 m_total;
    quint64 m_done = 0;
    bool m_active;
    QElapsedTimer m_sinceDraw;
};

}  // namespace Kivdb
