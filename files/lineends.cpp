#include "lineends.h"

// Runs on every document at load and at save: it jumps from one line end to
// the next with the library's fast character search, and stops at the first
// LF without a CR before it, which settles the style.
LineEnds::Style LineEnds::of(QStringView text)
{
    bool hasCrLf = false;
    for (qsizetype lf = text.indexOf(u'\n'); lf >= 0; lf = text.indexOf(u'\n', lf + 1)) {
        if (lf == 0 || text.at(lf - 1) != u'\r')
            return Lf;
        hasCrLf = true;
    }
    if (!hasCrLf)
        return text.contains(u'\r') ? Cr : Lf;
    // Every LF follows a CR; a CR without its LF makes the ends mixed.
    for (qsizetype cr = text.indexOf(u'\r'); cr >= 0; cr = text.indexOf(u'\r', cr + 1)) {
        if (cr + 1 == text.size() || text.at(cr + 1) != u'\n')
            return Lf;
    }
    return CrLf;
}

QString LineEnds::converted(const QString &text, Style style)
{
    switch (style) {
    case CrLf:
        return QString(text).replace(u'\n', QLatin1String("\r\n"));
    case Cr:
        return QString(text).replace(u'\n', u'\r');
    case Lf:
        break;
    }
    return text;
}
