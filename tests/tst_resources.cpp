/*
 * Checks the images bundled as Qt resources. Each PNG must decode at its listed square size as a
 * 32-bit image with alpha. The window icon must be an ICO whose ten entries are all uncompressed
 * bitmaps of set sizes and bit depths. pngImages runs once for each row that pngImages_data adds,
 * fetching path and size by column name. windowIcon first parses the ICO directory bytes by hand,
 * then checks that QImageReader reads every entry.
 */
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QTest>
#include <QtEndian>

// The images compiled into the program.
class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void pngImages_data();
    void pngImages();
    void windowIcon();
};

// Column names and types must match the QFETCH calls in pngImages, so adding an image needs only a
// new row.
void TestResources::pngImages_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");
    QTest::newRow("folder") << ":/folder.png" << 64;
    QTest::newRow("help") << ":/help.png" << 32;
    QTest::newRow("save") << ":/Save.png" << 32;
    QTest::newRow("zoom in") << ":/zoom_in.png" << 32;
    QTest::newRow("zoom out") << ":/zoom_out.png" << 32;
    QTest::newRow("about") << ":/about.png" << 32;
    QTest::newRow("txt") << ":/file_txt.png" << 48;
    QTest::newRow("doc") << ":/file_doc.png" << 48;
    QTest::newRow("xml") << ":/file_xml.png" << 48;
    QTest::newRow("logo") << ":/Logo_about.png" << 128;
}

void TestResources::pngImages()
{
    QFETCH(QString, path);
    QFETCH(int, size);
    QImageReader reader(path);
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), QSize(size, size));
    // Together with the depth check, this requires a 32-bit image with alpha, not an opaque or
    // paletted one.
    QVERIFY(image.hasAlphaChannel());
    QCOMPARE(image.depth(), 32);
}

void TestResources::windowIcon()
{
    QFile file(QStringLiteral(":/app.ico"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The first six bytes are the ICO header: a reserved word, the type word and the image count.
    QVERIFY(bytes.size() > 6);
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    QCOMPARE(qFromLittleEndian<quint16>(data + 2), quint16(1)); // an icon, not a cursor
    const int count = qFromLittleEndian<quint16>(data + 4);
    QCOMPARE(count, 10);

    // Every entry is a plain bitmap (a 40-byte header), never PNG data.
    QSet<QPair<int, int>> entries;
    for (int i = 0; i < count; ++i) {
        // Directory entries are 16 bytes each after the header, so entry 3 starts at 6 + 48 = 54.
        const uchar *entry = data + 6 + 16 * i;
        // A width byte of 0 stands for 256 pixels.
        const int size = entry[0] == 0 ? 256 : entry[0];
        const quint32 offset = qFromLittleEndian<quint32>(entry + 12);
        QVERIFY(offset + 40 <= quint32(bytes.size()));
        // A bitmap image starts with a BITMAPINFOHEADER whose first field is its own size, 40.
        QCOMPARE(qFromLittleEndian<quint32>(data + offset), quint32(40));
        QCOMPARE(int(qFromLittleEndian<qint32>(data + offset + 4)), size);
        // The header height covers both the colour rows and the AND mask, so a 32-pixel icon
        // stores 64.
        QCOMPARE(int(qFromLittleEndian<qint32>(data + offset + 8)), 2 * size);
        // The bit count sits at header offset 14. A duplicate size and depth pair would collapse
        // in the set and fail the comparison.
        entries.insert({size, qFromLittleEndian<quint16>(data + offset + 14)});
    }
    const QSet<QPair<int, int>> expected = {{16, 4}, {16, 8}, {16, 32}, {32, 4}, {32, 8}, {32, 32},
                                            {48, 4}, {48, 8}, {48, 32}, {128, 32}};
    QCOMPARE(entries, expected);

    // And the program's image reader takes every one of them.
    QImageReader reader(QStringLiteral(":/app.ico"));
    QCOMPARE(reader.imageCount(), 10);
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QVERIFY(image.width() == 16 || image.width() == 32 || image.width() == 48 || image.width() == 128);
    }
}

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestResources)
#include "tst_resources.moc"
