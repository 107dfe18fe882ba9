#include "documentfile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QVarLengthArray>
#include <QtGlobal>

#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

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

QByteArrayView markOf(DocumentFile::Encoding encoding)
{
    for (const Mark &mark : marks) {
        if (mark.encoding == encoding)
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
    switch (encoding) {
    case DocumentFile::Utf16LE: return QStringConverter::Utf16LE;
    case DocumentFile::Utf16BE: return QStringConverter::Utf16BE;
    case DocumentFile::Utf32LE: return QStringConverter::Utf32LE;
    case DocumentFile::Utf32BE: return QStringConverter::Utf32BE;
    case DocumentFile::Bytes: return QStringConverter::Latin1;
    case DocumentFile::Utf8:
    case DocumentFile::Utf8Bom: break;
    }
    return QStringConverter::Utf8;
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

bool synced(QFileDevice &file)
{
#ifdef Q_OS_UNIX
    return ::fsync(file.handle()) == 0;
#else
    Q_UNUSED(file);
    return true;
#endif
}

// A buffered write can report every byte taken and fail only when the
// buffer goes to disk, so the flush and the sync are checked as well.
bool writeAll(QFileDevice &file, const QByteArray &bytes)
{
    return file.write(bytes) == bytes.size() && file.flush() && synced(file);
}

bool closed(QFile &file)
{
    file.close();
    return file.error() == QFileDevice::NoError;
}

bool overwrite(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && writeAll(file, bytes) && closed(file);
}

// Rewrites the file itself, keeping its inode, links, owner and
// everything else; a failure puts the previous bytes back.
bool writeInPlace(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray previous = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    file.close();
    // Opening truncates, so the file is untouched until it succeeds.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (writeAll(file, bytes) && closed(file))
        return true;
    file.close();
    if (!overwrite(path, previous))
        qWarning("Could not restore %ls after a failed write", qUtf16Printable(path));
    return false;
}

// What an atomic replace must carry over to the new file.
struct Previous
{
    bool exists = false;
#ifdef Q_OS_UNIX
    struct stat status {};
#endif
};

Previous previousFile(const QString &path)
{
    Previous previous;
#ifdef Q_OS_UNIX
    previous.exists = ::stat(QFile::encodeName(path).constData(), &previous.status) == 0;
#else
    Q_UNUSED(path);
#endif
    return previous;
}

// A replace would split a file with other names away from them.
bool hasOtherNames(const Previous &previous)
{
#ifdef Q_OS_UNIX
    return previous.exists && previous.status.st_nlink > 1;
#else
    Q_UNUSED(previous);
    return false;
#endif
}

// Gives the new file the old one's owner, group and every mode bit
// (QSaveFile keeps only the rwx bits, and as root it adds the owner's).
// False when that is not allowed.
bool adoptIdentity(QSaveFile &file, const Previous &previous)
{
#ifdef Q_OS_UNIX
    if (!previous.exists)
        return true;
    const int handle = file.handle();
    struct stat created;
    if (::fstat(handle, &created) != 0)
        return false;
    const struct stat &old = previous.status;
    if ((created.st_uid != old.st_uid || created.st_gid != old.st_gid)
        && ::fchown(handle, old.st_uid, old.st_gid) != 0)
        return false;
    return ::fchmod(handle, old.st_mode & 07777) == 0;
#else
    Q_UNUSED(file);
    Q_UNUSED(previous);
    return true;
#endif
}

enum class Replace { Done, Failed, InPlace };

Replace replaceAtomically(const QString &path, const QByteArray &bytes, const Previous &previous)
{
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return Replace::Failed;
    if (!adoptIdentity(file, previous)) {
        file.cancelWriting();
        return Replace::InPlace;
    }
    // Qt 6.4's commit() can miss a failed final flush and still rename a
    // short file over the original, hence the checks before it.
    if (!writeAll(file, bytes)) {
        file.cancelWriting();
        return Replace::Failed;
    }
    return file.commit() ? Replace::Done : Replace::Failed;
}

} // namespace

QString DocumentFile::decode(const QByteArray &bytes, Encoding *encoding)
{
    const Encoding marked = markedEncoding(bytes);
    const QByteArrayView mark = markOf(marked);
    const QByteArrayView body = QByteArrayView(bytes).sliced(mark.size());
    // A second mark right after the first is text and must stay.
    QStringDecoder decoder(converterFor(marked), QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(body);
    // The decoder drops an incomplete last sequence without an error, and
    // some invalid UTF-32 too, so only an exact round trip proves it.
    if (!decoder.hasError() && encodesBackTo(text, marked, body)) {
        if (encoding)
            *encoding = marked;
        return text;
    }
    if (encoding)
        *encoding = Bytes;
    return QString::fromLatin1(bytes);
}

QByteArray DocumentFile::encode(const QString &text, Encoding encoding)
{
    if (encoding == Bytes)
        return text.toLatin1();
    return encodeAfter(markOf(encoding), text, encoding);
}

QString DocumentFile::insertable(const QString &typed, Encoding encoding)
{
    if (encoding == Bytes)
        return QString::fromLatin1(typed.toUtf8());
    return typed;
}

bool DocumentFile::read(const QString &path, QString *text, Encoding *encoding)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    *text = decode(bytes, encoding);
    return true;
}

bool DocumentFile::write(const QString &path, const QString &text, Encoding encoding)
{
    const QByteArray bytes = encode(text, encoding);
    const Previous previous = previousFile(path);
    if (hasOtherNames(previous))
        return writeInPlace(path, bytes);
    switch (replaceAtomically(path, bytes, previous)) {
    case Replace::Done: return true;
    case Replace::Failed: return false;
    case Replace::InPlace: break;
    }
    return writeInPlace(path, bytes);
}
