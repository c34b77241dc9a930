/*
 * Measures, cuts and prints text for the commands, builds their JSON and draws a progress bar.
 * Table rows are laid out in terminal columns, not characters, and end in printLine(), which
 * writes stdout and sets the flag that outputWritten() reports. JSON is assembled in memory as
 * UTF-8 bytes and left for the caller to print. Progress draws on stderr, so redirected stdout
 * stays free of it.
 */
#include "Output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QVector>
#include <algorithm>
#include <cmath>

namespace Kivdb {

namespace {

constexpr int kDefaultWidth = 100;
constexpr int kMinWidth = 40;

// Columns a character takes on a terminal: 0 for combining marks, 2 for the wide East Asian
// ranges and emoji, else 1. Close enough to keep table columns aligned.
int charWidth(uint c) {
    if (c == 0x200B || (c >= 0x0300 && c <= 0x036F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
        (c >= 0x20000 && c <= 0x3FFFD))
        return 2;
    return 1;
}

// Goes by code points, because an emoji outside the BMP is two QChars in UTF-16 but one wide
// character on screen.
int displayWidth(const QString& text) {
    int width = 0;
    for (uint c : text.toUcs4()) width += charWidth(c);
    return width;
}

// Text already wider than width comes back whole, since the fill is clamped at zero; shortening is
// left to cutText().
QString padded(const QString& text, int width, TextTable::Align align) {
    const QString fill(std::max(0, width - displayWidth(text)), QLatin1Char(' '));
    return align == TextTable::Left ? text + fill : fill + text;
}

}  // namespace

// A terminal 30 columns wide gives 40; a pipe, a failed ioctl or a reported width of 0 gives 100.
int outputWidth() {
    if (isatty(STDOUT_FILENO)) {
        winsize size{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return std::max<int>(size.ws_col, kMinWidth);
    }
    return kDefaultWidth;
}

QString cutText(const QString& text, int width) {
    QString flat = text;
    // Each line break or tab becomes exactly one space, so the text stays on one line and keeps
    // the width displayWidth() measured for it.
    for (QChar& c : flat)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')) c = QLatin1Char(' ');
    if (displayWidth(flat) <= width) return flat;
    if (width <= 0) return QString();
    const QVector<uint> chars = flat.toUcs4();
    QVector<uint> kept;
    int used = 0;
    // Stops at the first character that does not fit, so a wide one is never split: three wide
    // characters at width 4 have 3 columns to use, keep one, and come out 3 columns wide with the
    // ellipsis.
    for (uint c : chars) {
        const int w = charWidth(c);
        if (used + w > width - 1) break;  // one column stays for the ellipsis
        kept.append(c);
        used += w;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size()) +
           QChar(0x2026);
}

namespace {
bool g_outputWritten = false;  // main thread only
}  // namespace

// For callers that write stdout without printLine(), as runHistory does for JSON. Nothing here
// clears the flag again.
void markOutputWritten() {
    g_outputWritten = true;
}

bool outputWritten() {
    return g_outputWritten;
}

void printLine(const QString& text) {
    g_outputWritten = true;
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
}

// Titles, alignments and minimum widths are parallel lists read with one index, so they must grow
// together.
void TextTable::addColumn(const QString& title, Align align, int minWidth) {
    m_titles.append(title);
    m_aligns.append(align);
    m_minWidths.append(minWidth);
}

void TextTable::addRow(const QStringList& cells) {
    m_rows.append(cells);
}

void TextTable::print(int width, bool withHeader) const {
    const int columns = m_titles.size();
    if (columns == 0) return;
    // A column is as wide as its minimum, its title or its widest cell, whichever is largest.
    // Cells beyond the last column are ignored, and missing ones print as blanks.
    QVector<int> widths(columns, 0);
    for (int c = 0; c < columns; ++c) widths[c] = std::max(m_minWidths[c], displayWidth(m_titles[c]));
    for (const QStringList& row : m_rows)
        for (int c = 0; c < columns && c < row.size(); ++c)
            widths[c] = std::max(widths[c], displayWidth(row[c]));
    // The last column gets what the others leave: at width 40 after one column of 10 and its two
    // spaces, 28. It is given at least 8, which can make a row too long, so the finished line is
    // cut to width once more.
    int fixed = 0;
    for (int c = 0; c < columns - 1; ++c) fixed += widths[c] + 2;
    const int last = std::max(8, width - fixed);
    auto line = [&](const QStringList& cells) {
        QString text;
        for (int c = 0; c < columns; ++c) {
            const QString cell = c < cells.size() ? cells[c] : QString();
            if (c == columns - 1) {
                // Right alignment pads only to the widest cell, not across all the room left, so
                // the values stay under their title.
                text += m_aligns[c] == Right ? padded(cutText(cell, last), std::min(last, widths[c]), Right)
                                             : cutText(cell, last);
            } else {
                text += padded(cell, widths[c], m_aligns[c]) + QStringLiteral("  ");
            }
        }
        while (text.endsWith(QLatin1Char(' '))) text.chop(1);
        printLine(cutText(text, width));
    };
    if (withHeader) line(m_titles);
    for (const QStringList& row : m_rows) line(row);
}

QByteArray jsonString(const QString& text) {
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    for (char ch : utf8) {
        // Unsigned, because the bytes of a multi-byte UTF-8 character are 0x80 and up: as negative
        // chars they would pass the test for control characters below and be escaped instead of
        // copied.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

void JsonObject::key(const QByteArray& quotedKey) {
    // More than one byte means a member already follows the opening brace, so a comma is due.
    // Repeated names are not detected.
    if (m_text.size() > 1) m_text += ',';
    m_text += quotedKey;
    m_text += ':';
}

JsonObject& JsonObject::add(const char* name, const QString& value) {
    key(jsonString(QString::fromUtf8(name)));
    m_text += jsonString(value);
    return *this;
}

JsonObject& JsonObject::add(const char* name, qint64 value) {
    key(jsonString(QString::fromUtf8(name)));
    m_text += QByteArray::number(value);
    return *this;
}

JsonObject& JsonObject::add(const char* name, quint64 value) {
    key(jsonString(QString::fromUtf8(name)));
    m_text += QByteArray::number(value);
    return *this;
}

JsonObject& JsonObject::add(const char* name, bool value) {
    key(jsonString(QString::fromUtf8(name)));
    m_text += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::addNull(const char* name) {
    key(jsonString(QString::fromUtf8(name)));
    m_text += "null";
    return *this;
}

JsonObject& JsonObject::addRaw(const char* name, const QByteArray& json) {
    return addRaw(QString::fromUtf8(name), json);
}

// The json bytes go in unchanged, so they must already form one complete JSON value, such as the
// result of jsonArray().
JsonObject& JsonObject::addRaw(const QString& name, const QByteArray& json) {
    key(jsonString(name));
    m_text += json;
    return *this;
}

QByteArray jsonArray(const QVector<QByteArray>& values) {
    QByteArray out = "[";
    for (int i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += values[i];
    }
    return out + ']';
}

Progress::Progress(const QString& label, quint64 total)
    : m_label(label), m_total(total), m_active(isatty(STDERR_FILENO) != 0) {
    // Started before the first draw because advance() reads the elapsed time.
    m_sinceDraw.start();
    if (m_active) draw();
}

Progress::~Progress() {
    finish();
}

void Progress::advance(quint64 steps) {
    // Steps count even when nothing is drawn; redrawing at most every 100 ms keeps a tight loop
    // from flooding the terminal.
    m_done += steps;
    if (m_active && m_sinceDraw.elapsed() >= 100) draw();
}

void Progress::finish() {
    // Clearing m_active at the end makes a second call do nothing, so the destructor is harmless
    // after an explicit finish().
    if (!m_active) return;
    draw();
    std::fputc('\n', stderr);
    std::fflush(stderr);
    m_active = false;
}

void Progress::draw() {
    constexpr int kBarWidth = 30;
    // The row count is shorter than the bar it may replace, hence the escape sequence that erases
    // the rest of the line.
    if (m_total == 0 || m_done > m_total) {
        // The total was an estimate that the rows read have passed (or there was none).
        const QString text = QStringLiteral("\r%1 %2 rows\x1b[K").arg(m_label, QString::number(m_done));
        std::fputs(text.toUtf8().constData(), stderr);
        std::fflush(stderr);
        m_sinceDraw.restart();
        return;
    }
    const double share =
        m_total ? std::min(1.0, static_cast<double>(m_done) / static_cast<double>(m_total)) : 1.0;
    // The bar rounds while the percentage truncates: 50 of 200 fills 8 of 30 marks at 25%, and 199
    // of 200 shows a full bar at 99%.
    const int filled = static_cast<int>(std::lround(share * kBarWidth));
    const QString bar = QString(filled, QLatin1Char('#')) + QString(kBarWidth - filled, QLatin1Char('-'));
    // One arg() call fills all the places at once, so a percent sign in the label is not taken for
    // a place marker.
    const QString text = QStringLiteral("\r%1 [%2] %3% %4/%5")
                             .arg(m_label, bar, QString::number(static_cast<int>(share * 100)),
                                  QString::number(m_done), QString::number(m_total));
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
    m_sinceDraw.restart();
}

}  // namespace Kivdb
