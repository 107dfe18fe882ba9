/*
 * Tests how DocumentFile decodes and encodes text files and how DocumentSaver saves them. Fixtures
 * pair raw bytes with the encoding the decoder must report and the text it must return, and
 * encoding that text must give back the same bytes; a seeded random run extends this to many more
 * inputs. Saving goes through saveFile, which first reads the file as the program does and then
 * passes one document to DocumentSaver::save. The tests then check the bytes, folder entries,
 * links, inode, mode and owner on disk. Expected bytes come from hand-written helpers. Tests that
 * change the file size limit, a signal handler or the effective user undo the change through scope
 * guards.
 */
#include "documentfile.h"
#include "documentsaver.h"
#include "posixfile.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::readBytes;
using TestSupport::writeBytes;

// This lets the enum serve as a QTest data column and be read with QFETCH.
Q_DECLARE_METATYPE(DocumentFile::Encoding)

namespace {

// Beginning only prepends and Ending only appends; the helpers test with !=, so Both does both.
enum Location { Beginning, Ending, Both };

const char *nameOf(DocumentFile::Encoding encoding)
{
    // Indexed by enum value, so the order must follow the enum's declaration. Comparing names
    // gives readable failure messages.
    static const char *const names[] = { "Utf8", "Utf8Bom", "Utf16LE", "Utf16BE",
                                         "Utf32LE", "Utf32BE", "Bytes", "Utf8BomBytes",
                                         "Utf16LEBytes", "Utf16BEBytes", "Utf32LEBytes",
                                         "Utf32BEBytes" };
    return names[encoding];
}

// The text encoding whose mark a document keeps: UTF-8 for plain bytes.
DocumentFile::Encoding textOf(DocumentFile::Encoding encoding)
{
    if (encoding == DocumentFile::Bytes)
        return DocumentFile::Utf8;
    // The Bytes variants after Bytes are assumed to be declared in the same order as the text
    // encodings from Utf8Bom on. For example, Utf16LEBytes sits one past Utf8BomBytes, so it maps
    // to one past Utf8Bom, which is Utf16LE.
    if (encoding > DocumentFile::Bytes)
        return DocumentFile::Encoding(encoding - DocumentFile::Utf8BomBytes + DocumentFile::Utf8Bom);
    return encoding;
}

QByteArray markOf(DocumentFile::Encoding encoding)
{
    switch (textOf(encoding)) {
    case DocumentFile::Utf8Bom: return QByteArray("\xEF\xBB\xBF");
    case DocumentFile::Utf16LE: return QByteArray("\xFF\xFE");
    case DocumentFile::Utf16BE: return QByteArray("\xFE\xFF");
    // The size is given explicitly because the literal holds NUL bytes, which would otherwise end
    // it early.
    case DocumentFile::Utf32LE: return QByteArray("\xFF\xFE\x00\x00", 4);
    case DocumentFile::Utf32BE: return QByteArray("\x00\x00\xFE\xFF", 4);
    // Utf8, Bytes and anything else have no mark.
    default: return QByteArray();
    }
}

// The encoding a file's first bytes announce; UTF-32 LE wins over UTF-16 LE.
DocumentFile::Encoding announcedBy(const QByteArray &bytes)
{
    // UTF-32 LE must be tried before UTF-16 LE, because the UTF-16 LE mark is a prefix of the
    // UTF-32 LE mark. A file with no known mark counts as UTF-8.
    for (auto encoding : { DocumentFile::Utf32LE, DocumentFile::Utf32BE, DocumentFile::Utf8Bom,
                           DocumentFile::Utf16LE, DocumentFile::Utf16BE }) {
        if (bytes.startsWith(markOf(encoding)))
            return encoding;
    }
    return DocumentFile::Utf8;
}

QByteArray unitBytes(quint32 unit, int width, bool littleEndian)
{
    QByteArray out;
    for (int i = 0; i < width; ++i) {
        // For example, unit 0x1234 at width 2, little endian: i=0 shifts by 0 and gives 0x34, then
        // i=1 shifts by 8 and gives 0x12. Big endian writes the same bytes in the opposite order.
        const int shift = littleEndian ? 8 * i : 8 * (width - 1 - i);
        out += char((unit >> shift) & 0xFF);
    }
    return out;
}

// Encodes by hand, so the expectations do not share code with the program.
QByteArray encodedIn(const QString &text, DocumentFile::Encoding encoding)
{
    const bool littleEndian = encoding == DocumentFile::Utf16LE || encoding == DocumentFile::Utf32LE;
    QByteArray out;
    if (encoding == DocumentFile::Utf16LE || encoding == DocumentFile::Utf16BE) {
        // UTF-16 writes each QChar code unit, so a surrogate pair comes out as two units; UTF-32
        // goes through toUcs4, which joins each pair into one code point.
        for (QChar c : text)
            out += unitBytes(c.unicode(), 2, littleEndian);
    } else if (encoding == DocumentFile::Utf32LE || encoding == DocumentFile::Utf32BE) {
        for (uint codePoint : text.toUcs4())
            out += unitBytes(codePoint, 4, littleEndian);
    } else {
        // Every other encoding, Bytes included, is written as UTF-8; callers pass textOf results,
        // so Bytes arrives here as Utf8.
        out = text.toUtf8();
    }
    return out;
}

// The typed text goes after a mark, encoded as the mark says; into a file
// with no mark that is not UTF-8, as UTF-8.
QByteArray expectedAfterInsert(const QByteArray &original, DocumentFile::Encoding encoding,
                               const QString &typed, Location location)
{
    const QByteArray mark = markOf(encoding);
    const QByteArray added = encodedIn(typed, textOf(encoding));
    // The original keeps its mark at the front, and its body is everything after that mark. For a
    // marked UTF-16 LE file at Both, the result is the mark, then the typed text in UTF-16 LE,
    // then the old body, then the typed text again. A Bytes file has no mark and gets the typed
    // text as UTF-8.
    return mark + (location != Ending ? added : QByteArray()) + original.mid(mark.size())
        + (location != Beginning ? added : QByteArray());
}

QString withInsert(QString text, DocumentFile::Encoding encoding, const QString &typed,
                   Location location)
{
    // The typed text first passes through DocumentFile::insertable for the document's encoding, so
    // what is inserted is what the program itself would insert.
    const QString insert = DocumentFile::insertable(typed, encoding);
    if (location != Ending)
        text.prepend(insert);
    if (location != Beginning)
        text.append(insert);
    return text;
}

// Saves a new text into a file as the window does: the file is read first,
// so that the save finds it as it was last read.
bool saveFile(const QString &path, const QString &text, DocumentFile::Encoding encoding)
{
    DocumentSaver::Document document;
    document.path = path;
    document.encoding = encoding;
    document.text = text;
    // readAs is only an out value for read; the document is saved in the caller's encoding
    // whatever read reports.
    DocumentFile::Encoding readAs = encoding;
    // read fills the on-disk text, the link target and the file state that the save works from. A
    // null error pointer means no error text is wanted. If the read fails, nothing is saved.
    if (!DocumentFile::read(path, &document.onDisk, &readAs, nullptr, &document.linkTarget, &document.file))
        return false;
    QList<DocumentSaver::Document> documents{ document };
    // Any problem the saver reports counts as a failure.
    return DocumentSaver::save(documents).problem == DocumentSaver::NoProblem;
}

// Reads the file, adds the typed text and saves it, as the program does.
bool appendAndSave(const QString &path, const QString &typed, Location location,
                   DocumentFile::Encoding *encoding)
{
    QString text;
    // The encoding read reports is used both for the insert and for the save. The && skips the
    // save when the read fails.
    return DocumentFile::read(path, &text, encoding)
        && saveFile(path, withInsert(text, *encoding, typed, location), *encoding);
}

struct Fixture
{
    // The row name, the bytes as on disk, the encoding decode must report, and the text it must
    // return; encode(text, encoding) must give back exactly these bytes.
    const char *name;
    QByteArray bytes;
    DocumentFile::Encoding encoding;
    QString text;
};

// Needed for literals with NUL bytes, which a plain QByteArray from const char * would cut at the
// first NUL.
QByteArray raw(const char *bytes, int size) { return QByteArray(bytes, size); }

QList<Fixture> fixtures()
{
    using D = DocumentFile;
    const QString nul(QChar(0));
    // Rows that cannot be read as the encoding their mark, or their lack of one, announces come
    // back as a Bytes encoding. Their text is the Latin-1 reading of everything after the mark,
    // one character per byte.
    return {
        { "LF", "one\ntwo\n", D::Utf8, "one\ntwo\n" },
        { "CR LF", "one\r\ntwo\r\n", D::Utf8, "one\r\ntwo\r\n" },
        { "CR", "one\rtwo\r", D::Utf8, "one\rtwo\r" },
        { "mixed ends", "a\r\nb\nc\rd\n\r", D::Utf8, "a\r\nb\nc\rd\n\r" },
        { "no final line end", "one\ntwo", D::Utf8, "one\ntwo" },
        { "empty", "", D::Utf8, "" },
        { "UTF-8", "Gr\xC3\xBC\xC3\x9F" "e\n", D::Utf8, QStringLiteral("Grüße\n") },
        { "UTF-8 mark", "\xEF\xBB\xBF" "caf\xC3\xA9\r\n", D::Utf8Bom, QStringLiteral("café\r\n") },
        { "UTF-8 mark only", "\xEF\xBB\xBF", D::Utf8Bom, "" },
        { "UTF-8 mark twice", "\xEF\xBB\xBF\xEF\xBB\xBFx", D::Utf8Bom, QStringLiteral("\uFEFFx") },
        { "NUL byte", raw("a\0b\n", 4), D::Utf8, "a" + nul + "b\n" },
        { "UTF-16 LE", raw("\xFF\xFEh\0i\0\n\0\x3D\xD8\x00\xDE", 12), D::Utf16LE, QStringLiteral("hi\n\U0001F600") },
        { "UTF-16 BE", raw("\xFE\xFF\0h\0i\0\r\0\n", 10), D::Utf16BE, "hi\r\n" },
        { "UTF-16 LE mark only", "\xFF\xFE", D::Utf16LE, "" },
        { "UTF-16 lone surrogate", raw("\xFF\xFE\x00\xD8", 4), D::Utf16LE, QString(QChar(0xD800)) },
        { "UTF-32 LE", raw("\xFF\xFE\0\0h\0\0\0\x00\xF6\x01\0", 12), D::Utf32LE, QStringLiteral("h\U0001F600") },
        { "UTF-32 BE", raw("\0\0\xFE\xFF\0\0\0h\0\0\0\n", 12), D::Utf32BE, "h\n" },
        { "Latin-1", "caf\xE9\r\n", D::Bytes, QString::fromLatin1("caf\xE9\r\n") },
        { "Windows-1252", "\x93quoted\x94 \x80 5\n", D::Bytes, QString::fromLatin1("\x93quoted\x94 \x80 5\n") },
        { "Latin-1 with NUL", raw("\xE9\0\n", 3), D::Bytes, QString::fromLatin1(raw("\xE9\0\n", 3)) },
        { "invalid UTF-8 after mark", "\xEF\xBB\xBF" "caf\xE9\n", D::Utf8BomBytes, QString::fromLatin1("caf\xE9\n") },
        { "UTF-8 cut short at the end", "ab\xE2\x82", D::Bytes, QString::fromLatin1("ab\xE2\x82") },
        { "overlong UTF-8", "a\xC0\xAF", D::Bytes, QString::fromLatin1("a\xC0\xAF") },
        { "odd UTF-16 after mark", raw("\xFF\xFEh\0i", 5), D::Utf16LEBytes, QString::fromLatin1(raw("h\0i", 3)) },
        { "odd UTF-16 BE after mark", raw("\xFE\xFF\0h\0", 5), D::Utf16BEBytes, QString::fromLatin1(raw("\0h\0", 3)) },
        // Not UTF-32, but UTF-16 LE after a mark and two NUL bytes.
        { "UTF-32 beyond Unicode", raw("\xFF\xFE\0\0\0\0\x11\0", 8), D::Utf16LE, QString(QChar(0)) + QChar(0) + QChar(0x11) },
        { "UTF-32 beyond Unicode, odd length", raw("\xFF\xFE\0\0\0\0\x11\0a", 9), D::Utf32LEBytes, QString::fromLatin1(raw("\0\0\x11\0a", 5)) },
        { "UTF-32 surrogate", raw("\0\0\xFE\xFF\0\0\xD8\0", 8), D::Utf32BEBytes, QString::fromLatin1(raw("\0\0\xD8\0", 4)) },
        // Looks like a UTF-32 mark, whose body is then too short.
        { "UTF-16 LE starting with NUL", raw("\xFF\xFE\0\0h\0", 6), D::Utf16LE, QString(QChar(0)) + QLatin1Char('h') },
    };
}

QString randomText(QRandomGenerator &random, int length)
{
    static const char32_t controls[] = { '\n', '\r', '\t', 0, ' ' };
    QString text;
    // text.size() counts UTF-16 units, so a code point above U+FFFF adds two and can take the text
    // one unit past length.
    while (text.size() < length) {
        char32_t codePoint;
        switch (random.bounded(4)) {
        case 0: codePoint = controls[random.bounded(5)]; break;
        // The upper bound of bounded is exclusive, so this gives 0x20 to 0x7E.
        case 1: codePoint = random.bounded(0x20, 0x7F); break;
        case 2: codePoint = random.bounded(0x80, 0x10000); break;
        default: codePoint = random.bounded(0x10000, 0x110000); break;
        }
        // A leading NUL or U+FEFF would be taken for a mark.
        const bool surrogate = codePoint >= 0xD800 && codePoint < 0xE000;
        // Surrogates are skipped so that every code point round-trips through UTF-16 and UTF-32.
        // U+FEFF is skipped anywhere, not only at the start, while NUL is skipped only at the
        // start.
        if (surrogate || codePoint == 0xFEFF || (text.isEmpty() && codePoint == 0))
            continue;
        text += QString::fromUcs4(&codePoint, 1);
    }
    return text;
}

QByteArray randomBytes(QRandomGenerator &random, int length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

QByteArray withInvalidUtf8(QRandomGenerator &random, QByteArray bytes)
{
    static const char *const invalid[] = { "\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80" };
    // One time in four a truncated sequence goes at the end. Otherwise one of the invalid
    // sequences goes at a random position, which may be the very end, or before or inside the
    // mark, so the result may no longer announce the prefix.
    if (random.bounded(4) == 0)
        return bytes + "\xE2\x82"; // cut short at the end
    return bytes.insert(random.bounded(bytes.size() + 1), invalid[random.bounded(4)]);
}

struct stat statusOf(const QString &path)
{
    struct stat status {};
    // On failure this only warns and returns a zeroed struct, so the caller's comparisons fail
    // instead of reading garbage.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        qWarning("cannot stat %ls", qUtf16Printable(path));
    return status;
}

QByteArray linkText(const QString &link)
{
    char text[4096];
    // readlink does not add a NUL, so the returned size sets the length. Failure gives an empty
    // array, and a target longer than the buffer is cut off.
    const ssize_t size = ::readlink(QFile::encodeName(link).constData(), text, sizeof text);
    return size < 0 ? QByteArray() : QByteArray(text, int(size));
}

QStringList entriesOf(const QString &folder)
{
    // Hidden and system entries are listed too, so any file a save leaves behind, such as a hidden
    // temporary file, changes the list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

class TestDocumentFile : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void insertAndSave_data();
    void insertAndSave();
    void randomBytesSurvive();

    void readFails_data();
    void readFails();
    void linkIntoFolderNotValidTextRefused();
    void writeIntoMissingFolderFails();
    void nameNotValidTextRefused_data();
    void nameNotValidTextRefused();
    void failedWriteKeepsPreviousBytes_data();
    void failedWriteKeepsPreviousBytes();

    void symbolicLinkStaysLink_data();
    void symbolicLinkStaysLink();
    void permissionsKept_data();
    void permissionsKept();
    void hardLinksStayShared();
    void ownerKept_data();
    void ownerKept();
};

void TestDocumentFile::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<DocumentFile::Encoding>("encoding");
    QTest::addColumn<QString>("text");
    for (const Fixture &fixture : fixtures())
        QTest::newRow(fixture.name) << fixture.bytes << fixture.encoding << fixture.text;
}

void TestDocumentFile::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(DocumentFile::Encoding, encoding);
    QFETCH(QString, text);

    DocumentFile::Encoding decodedAs = DocumentFile::Utf8;
    // decodedAs starts as Utf8; decode must set it. Comparing names, not values, gives readable
    // failure messages.
    QCOMPARE(DocumentFile::decode(bytes, &decodedAs), text);
    QCOMPARE(nameOf(decodedAs), nameOf(encoding));
    QCOMPARE(DocumentFile::encode(text, encoding), bytes);
}

void TestDocumentFile::insertAndSave_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<DocumentFile::Encoding>("encoding");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("location");
    // Each fixture yields six rows: two typed texts at three locations.
    const QString typedTexts[] = { QStringLiteral("Grüße\n"), QStringLiteral("é—x") };
    const char *const locations[] = { "beginning", "ending", "both" };
    for (const Fixture &fixture : fixtures()) {
        for (const QString &typed : typedTexts) {
            for (int location = Beginning; location <= Both; ++location) {
                // The typed text is trimmed for the row name so its newline stays out of the name.
                QTest::addRow("%s, %s at %s", fixture.name, qPrintable(typed.trimmed()),
                              locations[location])
                    << fixture.bytes << fixture.encoding << typed << location;
            }
        }
    }
}

void TestDocumentFile::insertAndSave()
{
    QFETCH(QByteArray, bytes);
    QFETCH(DocumentFile::Encoding, encoding);
    QFETCH(QString, typed);
    QFETCH(int, location);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    writeBytes(path, bytes);

    DocumentFile::Encoding readAs = DocumentFile::Utf8;
    QVERIFY(appendAndSave(path, typed, Location(location), &readAs));
    QCOMPARE(nameOf(readAs), nameOf(encoding));
    QCOMPARE(readBytes(path), expectedAfterInsert(bytes, encoding, typed, Location(location)));
    // The folder must hold only the saved file, with no temporary file left behind.
    QCOMPARE(entriesOf(dir.path()), QStringList{ QStringLiteral("notes.txt") });
}

// Whatever the bytes, a document gives them all back around the added text.
// Half the cases are valid text, which must keep the encoding it was written in.
void TestDocumentFile::randomBytesSurvive()
{
    // The seed is fixed and printed, so a failing round can be run again.
    const quint32 seed = 0x5EED2024;
    qInfo("seed 0x%X", seed);
    QRandomGenerator random(seed);
    const QString typedTexts[] = { QStringLiteral("Grüße\n"), QStringLiteral("é—x"), QStringLiteral("\U0001F600\r\n") };
    const DocumentFile::Encoding textEncodings[] = {
        DocumentFile::Utf8, DocumentFile::Utf8Bom, DocumentFile::Utf16LE,
        DocumentFile::Utf16BE, DocumentFile::Utf32LE, DocumentFile::Utf32BE
    };
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    for (int round = 0; round < 600; ++round) {
        const DocumentFile::Encoding prefix = textEncodings[random.bounded(6)];
        const int length = random.bounded(301);
        // Kind 0 is valid text in the prefix encoding, kind 1 is random bytes after the mark, and
        // kind 2 is random bytes with invalid UTF-8 added.
        const int kind = round % 3;
        QString text;
        QByteArray bytes;
        if (kind == 0) {
            text = randomText(random, length);
            bytes = markOf(prefix) + encodedIn(text, prefix);
        } else {
            bytes = markOf(prefix) + randomBytes(random, length);
            if (kind == 2)
                bytes = withInvalidUtf8(random, bytes);
        }
        const QString typed = typedTexts[random.bounded(3)];
        const Location location = Location(random.bounded(3));
        // A hex dump of the bytes goes into every failure message.
        const QByteArray where = "round " + QByteArray::number(round) + ": " + bytes.toHex(' ');

        DocumentFile::Encoding encoding = DocumentFile::Utf8;
        const QString decoded = DocumentFile::decode(bytes, &encoding);
        if (kind == 0) {
            QVERIFY2(encoding == prefix, where.constData());
            QVERIFY2(decoded == text, where.constData());
        } else if (encoding >= DocumentFile::Bytes) {
            // The mark, if any, stays apart; the rest is bytes.
            QVERIFY2(decoded == QString::fromLatin1(bytes.mid(markOf(encoding).size())), where.constData());
            QVERIFY2(textOf(encoding) == announcedBy(bytes), where.constData());
        } else {
            // Random bytes may happen to be valid text, but kind 2 carries invalid UTF-8, so it
            // may only be read as UTF-16 or UTF-32.
            QVERIFY2(kind == 1 || encoding > DocumentFile::Utf8Bom, where.constData());
            // FF FE 00 00 may also be UTF-16 LE starting with U+0000.
            QVERIFY2(encoding == announcedBy(bytes)
                         || (encoding == DocumentFile::Utf16LE && announcedBy(bytes) == DocumentFile::Utf32LE),
                     where.constData());
        }
        // The expectation uses the encoding decode reported, not the prefix that was chosen.
        const QByteArray expected = expectedAfterInsert(bytes, encoding, typed, location);
        QVERIFY2(DocumentFile::encode(withInsert(decoded, encoding, typed, location), encoding)
                     == expected, where.constData());

        // Every twentieth round, thirty in all, also goes through a real file, which writeBytes
        // overwrites each time.
        if (round % 20 == 0) {
            const QString path = dir.filePath(QStringLiteral("random.txt"));
            writeBytes(path, bytes);
            DocumentFile::Encoding readAs = DocumentFile::Utf8;
            QVERIFY2(appendAndSave(path, typed, location, &readAs), where.constData());
            QVERIFY2(readAs == encoding, where.constData());
            QVERIFY2(readBytes(path) == expected, where.constData());
        }
    }
}

void TestDocumentFile::readFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing file") << QStringLiteral("missing.txt");
    QTest::newRow("folder") << QStringLiteral("folder");
}

void TestDocumentFile::readFails()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));

    QString text;
    DocumentFile::Encoding encoding = DocumentFile::Utf8;
    // Both a missing name and a folder must make read fail.
    QVERIFY(!DocumentFile::read(dir.filePath(name), &text, &encoding));
}

// A name from an old Latin-1 system comes back from the dialog with U+FFFD
// in place of its odd byte. Such a path is refused, and the file that has a
// real U+FFFD in its name is not read in its place.
void TestDocumentFile::nameNotValidTextRefused_data()
{
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<QByteArray>("name");
    // An empty folder means the file's own name carries the odd byte.
    QTest::newRow("file name") << QByteArray() << QByteArray("caf\xE9.txt");
    QTest::newRow("folder name") << QByteArray("d\xE9j\xE0") << QByteArray("notes.txt");
}

void TestDocumentFile::nameNotValidTextRefused()
{
    QFETCH(QByteArray, folder);
    QFETCH(QByteArray, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    // The name as it is on disk, and the same name with the character that
    // stands for each byte the system could not read.
    const QByteArray real = base + (folder.isEmpty() ? name : folder + '/' + name);
    // The lookalike puts the UTF-8 form of U+FFFD in place of each odd byte. Both names then
    // decode to the same QString, as checked below, so reading by the decoded name could reach the
    // lookalike file.
    const QByteArray lookalike =
        QByteArray(real).replace("\xE9", "\xEF\xBF\xBD").replace("\xE0", "\xEF\xBF\xBD");
    // Qt cannot remove what it cannot name.
    const auto cleanup = qScopeGuard([&] {
        for (const QByteArray &path : { real, lookalike }) {
            ::unlink(path.constData());
            if (!folder.isEmpty())
                ::rmdir(PosixFile::folderOf(path).constData());
        }
    });
    if (!folder.isEmpty()) {
        QCOMPARE(::mkdir(PosixFile::folderOf(real).constData(), 0755), 0);
        QCOMPARE(::mkdir(PosixFile::folderOf(lookalike).constData(), 0755), 0);
    }
    const auto put = [](const QByteArray &path, const QByteArray &bytes) {
        QFile file(QFile::decodeName(path));
        // QFile can write the lookalike because its name is valid UTF-8.
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    // Written through a descriptor: the Latin-1 name cannot be given as text.
    const int descriptor = ::open(real.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(descriptor >= 0);
    QCOMPARE(::write(descriptor, "Latin-1 name\n", 13), ssize_t(13));
    ::close(descriptor);
    QVERIFY(put(lookalike, "real replacement character\n"));

    const QString chosen = QFile::decodeName(real);
    // This holds only if the system decodes names as UTF-8, an assumption the rest of the test
    // relies on.
    QVERIFY(chosen.contains(QChar::ReplacementCharacter));
    QCOMPARE(QFile::decodeName(lookalike), chosen);
    QString text;
    QString error;
    DocumentFile::Encoding encoding = DocumentFile::Utf8;
    QVERIFY(!DocumentFile::read(chosen, &text, &encoding, &error));
    // The error text is compared word for word, so changing it in DocumentFile breaks this test.
    // The text must also stay empty.
    QCOMPARE(error, QStringLiteral("name not valid in the system's encoding"));
    QCOMPARE(text, QString());
}

// A link with a name of text that leads into a folder whose name is not:
// where it leads could never be found again to save it, so it is refused
// as the name itself would be.
void TestDocumentFile::linkIntoFolderNotValidTextRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = QFile::encodeName(dir.path()) + '/';
    const QByteArray folder = base + "d\xE9j\xE0";
    const QByteArray file = folder + "/notes.txt";
    const auto cleanup = qScopeGuard([&] {
        ::unlink(file.constData());
        ::rmdir(folder.constData());
    });
    QCOMPARE(::mkdir(folder.constData(), 0755), 0);
    const int descriptor = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(descriptor >= 0);
    QCOMPARE(::write(descriptor, "text\n", 5), ssize_t(5));
    ::close(descriptor);
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    // The link's own name is valid text, but its relative target runs through the odd folder.
    QCOMPARE(::symlink("d\xE9j\xE0/notes.txt", QFile::encodeName(link).constData()), 0);

    QString text;
    QString error;
    DocumentFile::Encoding encoding = DocumentFile::Utf8;
    QVERIFY(!DocumentFile::read(link, &text, &encoding, &error));
    QCOMPARE(error, QStringLiteral("name not valid in the system's encoding"));
}

void TestDocumentFile::writeIntoMissingFolderFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("missing/notes.txt"));
    // Either the read or the save may fail; in both cases nothing may appear in the folder,
    // neither the missing folder nor a stray file.
    QVERIFY(!saveFile(path, QStringLiteral("text\n"), DocumentFile::Utf8));
    QVERIFY(entriesOf(dir.path()).isEmpty());
}

// The file size limit makes the write fail after the file was opened:
// small new content fails only when the write buffer is flushed.
void TestDocumentFile::failedWriteKeepsPreviousBytes_data()
{
    QTest::addColumn<bool>("hardLinked");
    QTest::addColumn<int>("newSize");
    QTest::newRow("replaced, fails on flush") << false << 1000;
    QTest::newRow("replaced, fails on write") << false << 200000;
    QTest::newRow("overwritten, fails on flush") << true << 1000;
    QTest::newRow("overwritten, fails on write") << true << 200000;
}

void TestDocumentFile::failedWriteKeepsPreviousBytes()
{
    QFETCH(bool, hardLinked);
    QFETCH(int, newSize);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    const QString otherName = dir.filePath(QStringLiteral("other name.txt"));
    // This is 7 bytes repeated 50 times, 350 bytes in all.
    const QByteArray previous = QByteArray("caf\xC3\xA9\r\n").repeated(50);
    writeBytes(path, previous);
    if (hardLinked)
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(otherName).constData()), 0);
    const QStringList entries = entriesOf(dir.path());
    // The inode is recorded so the hard-linked rows can show the file was written in place.
    const ino_t inode = statusOf(path).st_ino;

    QString text;
    DocumentFile::Encoding encoding = DocumentFile::Bytes;
    QVERIFY(DocumentFile::read(path, &text, &encoding));
    // The new text is placed before the old one, so the save must write at least newSize more
    // bytes than the file now holds.
    const QString longer = QString(newSize, QLatin1Char('x')) + text;
    {
        struct rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // With SIGXFSZ ignored, going past the limit makes the write return an error instead of
        // killing the process.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        const auto restore = qScopeGuard([&]() {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, previousHandler);
        });
        struct rlimit limit = saved;
        // The limit is 350 + 200 = 550 bytes, which 1000 or 200000 extra bytes exceed. The guard
        // restores the old limit and handler when this block ends, before the file is read back.
        limit.rlim_cur = rlim_t(previous.size() + 200);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);

        QVERIFY(!saveFile(path, longer, encoding));
    }
    // Whether the file was replaced or overwritten in place, a failed save must leave the old
    // bytes and the old set of entries.
    QCOMPARE(readBytes(path), previous);
    QCOMPARE(entriesOf(dir.path()), entries);
    if (hardLinked) {
        QCOMPARE(statusOf(path).st_ino, inode);
        QCOMPARE(statusOf(otherName).st_ino, inode);
    }
}

void TestDocumentFile::symbolicLinkStaysLink_data()
{
    QTest::addColumn<QString>("linkTarget");
    QTest::addColumn<bool>("throughSecondLink");
    // {dir} is replaced at run time by the temporary folder, which is not known when the rows are
    // made. Relative targets are resolved from the link's folder.
    QTest::newRow("absolute") << QStringLiteral("{dir}/target.txt") << false;
    QTest::newRow("relative") << QStringLiteral("target.txt") << false;
    QTest::newRow("into a subfolder") << QStringLiteral("sub/target.txt") << false;
    QTest::newRow("link to a link") << QStringLiteral("target.txt") << true;
}

void TestDocumentFile::symbolicLinkStaysLink()
{
    QFETCH(QString, linkTarget);
    QFETCH(bool, throughSecondLink);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    linkTarget.replace(QStringLiteral("{dir}"), dir.path());
    const QString target = QDir(dir.path()).absoluteFilePath(linkTarget);
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    const QString outer = dir.filePath(QStringLiteral("outer.txt"));
    writeBytes(target, "one\r\n");
    QVERIFY(QFile::link(linkTarget, link));
    // The second link is created only for the row that asks for it; it points at link.txt, which
    // then points at the target.
    QVERIFY(!throughSecondLink || QFile::link(QStringLiteral("link.txt"), outer));

    // The snapshot covers both folders, so a save that adds or removes any entry is caught.
    const QStringList entries = entriesOf(dir.path()) + entriesOf(dir.filePath(QStringLiteral("sub")));

    const QString opened = throughSecondLink ? outer : link;
    QVERIFY(saveFile(opened, QStringLiteral("two\r\n"), DocumentFile::Utf8));

    QVERIFY(QFileInfo(link).isSymLink());
    // The link must still be a link with exactly its old text, while the new bytes reach the file
    // it leads to.
    QCOMPARE(linkText(link), QFile::encodeName(linkTarget));
    QVERIFY(!throughSecondLink || linkText(outer) == "link.txt");
    QCOMPARE(readBytes(target), QByteArray("two\r\n"));
    QCOMPARE(entriesOf(dir.path()) + entriesOf(dir.filePath(QStringLiteral("sub"))), entries);
}

void TestDocumentFile::permissionsKept_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("0640") << 0640;
    QTest::newRow("0755 script") << 0755;
    QTest::newRow("0600") << 0600;
    QTest::newRow("0444 read-only") << 0444;
    QTest::newRow("02755 set-group-ID") << 02755;
}

void TestDocumentFile::permissionsKept()
{
    QFETCH(int, mode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.sh"));
    writeBytes(path, "#!/bin/sh\n");
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);

    QVERIFY(saveFile(path, QStringLiteral("#!/bin/sh\necho\n"), DocumentFile::Utf8));

    QCOMPARE(readBytes(path), QByteArray("#!/bin/sh\necho\n"));
    // The 07777 mask keeps the set-ID and sticky bits, so the set-group-ID row checks that bit
    // too.
    QCOMPARE(int(statusOf(path).st_mode & 07777), mode);
}

void TestDocumentFile::hardLinksStayShared()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = dir.filePath(QStringLiteral("first.txt"));
    const QString second = dir.filePath(QStringLiteral("second.txt"));
    writeBytes(first, "old\n");
    QCOMPARE(::link(QFile::encodeName(first).constData(), QFile::encodeName(second).constData()), 0);

    QVERIFY(saveFile(second, QStringLiteral("new\n"), DocumentFile::Utf8));

    // Both names must still share one inode and both must show the new text, so the save wrote
    // into the shared file.
    QCOMPARE(statusOf(first).st_ino, statusOf(second).st_ino);
    QCOMPARE(readBytes(first), QByteArray("new\n"));
    QCOMPARE(readBytes(second), QByteArray("new\n"));
    QCOMPARE(entriesOf(dir.path()).size(), 2);
}

// A user who may write someone else's file but not give a new file its
// owner gets the file overwritten.
void TestDocumentFile::ownerKept_data()
{
    QTest::addColumn<bool>("asAnotherUser");
    QTest::newRow("by root") << false;
    QTest::newRow("by a user who is not the owner") << true;
}

void TestDocumentFile::ownerKept()
{
    QFETCH(bool, asAnotherUser);
    // Changing a file's owner and switching users needs root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        QSKIP("Giving a file to another owner needs root");
    const uid_t owner = 12345;
    const gid_t group = 12345;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The folder is opened to every user, so the other user is able to create new files next to
    // the saved one.
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const QString path = dir.filePath(QStringLiteral("shared.txt"));
    writeBytes(path, "old\n");
    const QByteArray nativePath = QFile::encodeName(path);
    QCOMPARE(::chown(nativePath.constData(), owner, group), 0);
    QCOMPARE(::chmod(nativePath.constData(), 0666), 0);
    const ino_t inode = statusOf(path).st_ino;

    bool written = false;
    if (asAnotherUser) {
        // The group has to change first, because once the effective user is no longer root the
        // process can no longer change its group.
        QCOMPARE(::setegid(23456), 0);
        QCOMPARE(::seteuid(23456), 0);
        const auto restore = qScopeGuard([]() {
            // The user must be restored before the group, for the same reason; failing to become
            // root again stops the whole run.
            if (::seteuid(0) != 0 || ::setegid(0) != 0)
                qFatal("cannot become root again");
        });
        written = saveFile(path, QStringLiteral("new\n"), DocumentFile::Utf8);
    } else {
        written = saveFile(path, QStringLiteral("new\n"), DocumentFile::Utf8);
    }

    QVERIFY(written);
    QCOMPARE(readBytes(path), QByteArray("new\n"));
    const struct stat status = statusOf(path);
    QCOMPARE(status.st_uid, owner);
    QCOMPARE(status.st_gid, group);
    QCOMPARE(int(status.st_mode & 07777), 0666);
    // Only for the other user must the file keep its inode, that is, be written in place.
    if (asAnotherUser)
        QCOMPARE(status.st_ino, inode);
    // No temporary or backup file may be left in the folder.
    QCOMPARE(entriesOf(dir.path()), QStringList{ QStringLiteral("shared.txt") });
}

// No QApplication is needed here, unlike the dialog test, which uses QTEST_MAIN.
QTEST_GUILESS_MAIN(TestDocumentFile)
#include "tst_documentfile.moc"
