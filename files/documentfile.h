#ifndef DOCUMENTFILE_H
#define DOCUMENTFILE_H

#include "fileidentity.h"

#include <QByteArray>
#include <QString>

// Reading of one document file, and the encoding rules shared by reading
// and saving. A document keeps the encoding its file was read in, so that
// saving writes every byte the user did not change exactly as it was.
class DocumentFile
{
public:
    enum Encoding {
        Utf8,      // UTF-8 without a byte-order mark (the locale encoding)
        Utf8Bom,   // UTF-8 with its mark
        Utf16LE,   // UTF-16 with its mark, little endian
        Utf16BE,
        Utf32LE,   // UTF-32 with its mark
        Utf32BE,
        Bytes,     // not valid text: one character per byte (Latin-1)
        // A mark followed by bytes that are not valid text in its encoding:
        // the mark stays first, the rest is one character per byte, and
        // typed text goes in encoded as the mark says.
        Utf8BomBytes,
        Utf16LEBytes,
        Utf16BEBytes,
        Utf32LEBytes,
        Utf32BEBytes
    };

    // Turns a file's bytes into the document's text and tells its encoding.
    static QString decode(const QByteArray &bytes, Encoding *encoding);
    // Turns a document's text back into the bytes of its file.
    static QByteArray encode(const QString &text, Encoding encoding);
    // Whether the bytes are exactly what the text encodes to.
    static bool encodesTo(const QString &text, Encoding encoding, const QByteArray &bytes);
    // The characters that stand for typed text inside a document of the
    // given encoding: for byte documents, the typed text's bytes.
    static QString insertable(const QString &typed, Encoding encoding);

    // Reads a whole regular file. When it cannot, returns false and tells
    // why in plain words. linkTarget gets the file a symbolic link named by
    // the path led to, or an empty string when the path is no link; file
    // gets the identity of the file read.
    static bool read(const QString &path, QString *text, Encoding *encoding,
                     QString *error = nullptr, QString *linkTarget = nullptr,
                     FileIdentity *file = nullptr);

    // The file a symbolic link leads to, made absolute and free of links;
    // empty when it leads nowhere. Callers know the path is a link.
    static QString linkTarget(const QString &link);

    // The reason given for a path that names a folder, device or pipe.
    static QString notRegularFile();
    // The reason given for a path, or the file its link leads to, whose
    // name the system could not turn into text.
    static QString nameNotText();
};

#endif // DOCUMENTFILE_H
