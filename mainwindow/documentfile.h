#ifndef DOCUMENTFILE_H
#define DOCUMENTFILE_H

#include <QByteArray>
#include <QString>

// Reading and writing of one document file. A document keeps the encoding
// its file was read in, so that saving writes every byte the user did not
// change exactly as it was.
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
        Bytes      // not valid text: one character per byte (Latin-1)
    };

    // Turns a file's bytes into the document's text and tells its encoding.
    static QString decode(const QByteArray &bytes, Encoding *encoding);
    // Turns a document's text back into the bytes of its file.
    static QByteArray encode(const QString &text, Encoding encoding);
    // The characters that stand for typed text inside a document of the
    // given encoding: for Bytes, the typed text's UTF-8 bytes.
    static QString insertable(const QString &typed, Encoding encoding);

    // Reads a whole file. False when it cannot be opened or read.
    static bool read(const QString &path, QString *text, Encoding *encoding);
    // Replaces a file's content with the encoded text. Either the whole new
    // content is on disk and true is returned, or the file keeps its
    // previous content and false is returned.
    static bool write(const QString &path, const QString &text, Encoding encoding);
};

#endif // DOCUMENTFILE_H
