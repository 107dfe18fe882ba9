#ifndef LINEENDS_H
#define LINEENDS_H

#include <QString>
#include <QStringView>

// How a document's lines end, so that text added to it ends its lines the
// same way instead of leaving the file with mixed line ends.
class LineEnds
{
public:
    enum Style {
        Lf,   // LF, mixed line ends, or no line end at all
        CrLf, // every line end is CR LF
        Cr    // every line end is a lone CR
    };

    static Style of(QStringView text);
    // The text with each of its LF line breaks written in the given style.
    static QString converted(const QString &text, Style style);
};

#endif // LINEENDS_H
