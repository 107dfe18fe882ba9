#include "documentfile.h"
#include "posixfile.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QVarLengthArray>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

struct Mark
{
    DocumentFile::Encoding encoding;
    QByteArrayView bytes;
};

// The UTF-32 LE mark begins with the UTF-16 LE one, so it is looked for first.
constexpr Mark marks[] = {
    { DocumentFile::Utf32LE, QByteArrayView("\xFF\xFE\x00\x00", 4) },
    { DocumentFile::Utf32BE, QByteArrayView("\x00\x00\xFE\xFF", 4) },
    { DocumentFile::Utf8Bom, QByteArrayView("\xEF\xBB\xBF", 3) },
    { DocumentFile::Utf16LE, QByteArrayView("\xFF\xFE", 2) },
    { DocumentFile::Utf16BE, QByteArrayView("\xFE\xFF", 2) },
};

// The text encoding a byte document's mark names; the encoding itself for
// every other.
DocumentFile::Encoding textEncodingOf(DocumentFile::Encoding encoding)
{
    switch (encoding) {
    case DocumentFile::Utf8BomBytes: return DocumentFile::Utf8Bom;
    case DocumentFile::Utf16LEBytes: return DocumentFile::Utf16LE;
    case DocumentFile::Utf16BEBytes: return DocumentFile::Utf16BE;
    case DocumentFile::Utf32LEBytes: return DocumentFile::Utf32LE;
    case DocumentFile::Utf32BEBytes: return DocumentFile::Utf32BE;
    default: return encoding;
    }
}

// The byte document that keeps a mark whose body is no text.
DocumentFile::Encoding bytesAfterMark(DocumentFile::Encoding marked)
{
    switch (marked) {
    case DocumentFile::Utf8Bom: return DocumentFile::Utf8BomBytes;
    case DocumentFile::Utf16LE: return DocumentFile::Utf16LEBytes;
    case DocumentFile::Utf16BE: return DocumentFile::Utf16BEBytes;
    case DocumentFile::Utf32LE: return DocumentFile::Utf32LEBytes;
    case DocumentFile::Utf32BE: return DocumentFile::Utf32BEBytes;
    default: return DocumentFile::Bytes;
    }
}

bool isBytes(DocumentFile::Encoding encoding)
{
    return encoding >= DocumentFile::Bytes;
}

QByteArrayView markOf(DocumentFile::Encoding encoding)
{
    const DocumentFile::Encoding text = textEncodingOf(encoding);
    for (const Mark &mark : marks) {
        if (mark.encoding == text)
            return mark.bytes;
    }
    return QByteArrayView();
}

DocumentFile::Encoding markedEncoding(QByteArrayView bytes)
{
    for (const Mark &mark : marks) {
        if (bytes.startsWith(mark.bytes))
            return mark.encoding;
    }
    return DocumentFile::Utf8;
}

QStringConverter::Encoding converterFor(DocumentFile::Encoding encoding)
{
    if (isBytes(encoding))
        return QStringConverter::Latin1;
    switch (encoding) {
    case DocumentFile::Utf16LE: return QStringConverter::Utf16LE;
    case DocumentFile::Utf16BE: return QStringConverter::Utf16BE;
    case DocumentFile::Utf32LE: return QStringConverter::Utf32LE;
    case DocumentFile::Utf32BE: return QStringConverter::Utf32BE;
    default: return QStringConverter::Utf8;
    }
}

// The prefix followed by the encoded text, built in one buffer so a large
// document is not copied once more to put its mark in front.
QByteArray encodeAfter(QByteArrayView prefix, QStringView text, DocumentFile::Encoding encoding)
{
    QStringEncoder encoder(converterFor(encoding));
    QByteArray out(prefix.size() + encoder.requiredSpace(text.size()), Qt::Uninitialized);
    if (!prefix.isEmpty())
        std::memcpy(out.data(), prefix.data(), size_t(prefix.size()));
    const char *end = encoder.appendToBuffer(out.data() + prefix.size(), text);
    out.truncate(end - out.constData());
    return out;
}

// Whether the text encodes back to exactly these bytes, compared piece by
// piece so that a large document needs no second encoded copy.
bool encodesBackTo(QStringView text, DocumentFile::Encoding encoding, QByteArrayView body)
{
    constexpr qsizetype Piece = 16 * 1024;
    QStringEncoder encoder(converterFor(encoding));
    QVarLengthArray<char, 4 * Piece + 64> buffer(encoder.requiredSpace(Piece));
    qsizetype offset = 0;
    for (qsizetype start = 0; start < text.size(); start += Piece) {
        // The encoder keeps a surrogate split between pieces for the next.
        const QStringView piece = text.mid(start, Piece);
        const qsizetype size = encoder.appendToBuffer(buffer.data(), piece) - buffer.data();
        if (size > body.size() - offset || std::memcmp(buffer.data(), body.data() + offset, size_t(size)) != 0)
            return false;
        offset += size;
    }
    return offset == body.size();
}

// Decodes a file as the given text encoding; only an exact round trip
// counts, since the decoder drops an incomplete last sequence without an
// error, and some invalid UTF-32 too.
bool decodesAs(QByteArrayView bytes, DocumentFile::Encoding encoding, QString *text)
{
    const QByteArrayView mark = markOf(encoding);
    if (!bytes.startsWith(mark))
        return false;
    const QByteArrayView body = bytes.sliced(mark.size());
    // A second mark right after the first is text and must stay.
    QStringDecoder decoder(converterFor(encoding), QStringConverter::Flag::ConvertInitialBom);
    *text = decoder.decode(body);
    return !decoder.hasError() && encodesBackTo(*text, encoding, body);
}

} // namespace

QString DocumentFile::decode(const QByteArray &bytes, Encoding *encoding)
{
    Encoding found = markedEncoding(bytes);
    QString text;
    if (!decodesAs(bytes, found, &text)) {
        // FF FE 00 00 is also a UTF-16 LE mark before the character U+0000.
        if (found == Utf32LE && decodesAs(bytes, Utf16LE, &text)) {
            found = Utf16LE;
        } else {
            found = bytesAfterMark(found);
            text = QString::fromLatin1(QByteArrayView(bytes).sliced(markOf(found).size()));
        }
    }
    if (encoding)
        *encoding = found;
    return text;
}

QByteArray DocumentFile::encode(const QString &text, Encoding encoding)
{
    return encodeAfter(markOf(encoding), text, encoding);
}

bool DocumentFile::encodesTo(const QString &text, Encoding encoding, const QByteArray &bytes)
{
    const QByteArrayView mark = markOf(encoding);
    return bytes.startsWith(mark)
        && encodesBackTo(text, encoding, QByteArrayView(bytes).sliced(mark.size()));
}

QString DocumentFile::insertable(const QString &typed, Encoding encoding)
{
    if (!isBytes(encoding))
        return typed;
    // A byte document holds the typed text's bytes: UTF-8, or what its
    // mark says.
    const Encoding text = encoding == Bytes ? Utf8 : textEncodingOf(encoding);
    return QString::fromLatin1(encodeAfter(QByteArrayView(), typed, text));
}

bool DocumentFile::read(const QString &path, QString *text, Encoding *encoding, QString *error,
                        QString *linkTarget, FileIdentity *file)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    // A name the system could not turn into text came with U+FFFD in it:
    // it names no file, or another file that has that character.
    if (path.contains(QChar::ReplacementCharacter))
        return fail(nameNotText());
    const QByteArray native = QFile::encodeName(path);
    // Decided before opening: opening a pipe could wait for ever, and a
    // device can have no end.
    struct stat status;
    if (::lstat(native.constData(), &status) != 0)
        return fail(PosixFile::errorText(errno));
    const bool link = S_ISLNK(status.st_mode);
    if (link && ::stat(native.constData(), &status) != 0)
        return fail(PosixFile::errorText(errno));
    if (!S_ISREG(status.st_mode))
        return fail(notRegularFile());
    // Where a link leads is kept as text, to see at saving whether it still
    // leads there: a name that is no text could never be found again.
    const QString target = link ? DocumentFile::linkTarget(path) : QString();
    if (target.contains(QChar::ReplacementCharacter))
        return fail(nameNotText());
    PosixFile opened;
    if (!opened.open(native, O_RDONLY))
        return fail(PosixFile::errorText(errno));
    // The path may have been given to something else in between.
    if (!opened.status(&status))
        return fail(PosixFile::errorText(errno));
    if (!S_ISREG(status.st_mode))
        return fail(notRegularFile());
    QByteArray bytes;
    if (!opened.readAll(&bytes, status.st_size))
        return fail(PosixFile::errorText(errno));
    opened.close();
    *text = decode(bytes, encoding);
    if (linkTarget)
        *linkTarget = target;
    if (file)
        *file = FileIdentity::of(status);
    return true;
}

QString DocumentFile::linkTarget(const QString &link)
{
    return QFileInfo(link).canonicalFilePath();
}

QString DocumentFile::notRegularFile()
{
    return QStringLiteral("not a regular file");
}

QString DocumentFile::nameNotText()
{
    return QStringLiteral("name not valid in the system's encoding");
}
