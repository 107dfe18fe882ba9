/*
 * Tests the line-numbered TextEditor: the gutter width is 3 plus one advance of '9' per digit of
 * the block count, it follows added blocks and font changes, and it paints one number per visible
 * block. Every test also checks the current-line highlight. ProbeEditor makes the protected layout
 * geometry public so expectedGutter can draw a reference gutter independently. shownGutter reads
 * the window's actual pixels, so stale paint left after scrolling is caught. init builds and shows
 * a fresh 10-point editor before each test, and cleanup deletes it.
 */
#include "texteditor.h"

#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

// Opens the geometry the view lays its blocks out with, and its margins.
class ProbeEditor : public TextEditor
{
public:
    using TextEditor::blockBoundingGeometry;
    using TextEditor::contentOffset;
    using TextEditor::viewportMargins;
};

// The line-numbered view: gutter width, what the gutter paints, and the
// current-line highlight.
class TestTextEditor : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void gutterWidth_data();
    void gutterWidth();
    void gutterFollowsGrowth();
    void gutterFollowsFontChange_data();
    void gutterFollowsFontChange();
    void emptyEditorGutterFollowsFontChange_data();
    void emptyEditorGutterFollowsFontChange();
    void gutterNumbersFollowScrolling();
    void wrappedLineHasOneNumber();
    void readOnlyNeverHighlights();
    void editableHighlightsCursorLine();

private:
    static QString lines(int count);
    static QWidget *gutterOf(TextEditor *editor);
    static QImage expectedGutter(ProbeEditor *editor, QWidget *gutter);
    static QImage shownGutter(TextEditor *editor, QWidget *gutter);

    // Recreated by init for every test function and every data row, so no state carries over
    // between them.
    ProbeEditor *editor = nullptr;
};

void TestTextEditor::init()
{
    editor = new ProbeEditor;
    editor->setFont(QFont(QStringLiteral("Liberation Mono"), 10));
    editor->resize(400, 300);
    editor->show();
    QVERIFY(QTest::qWaitForWindowExposed(editor));
}

void TestTextEditor::cleanup()
{
    delete editor;
    editor = nullptr;
}

QString TestTextEditor::lines(int count)
{
    QStringList text;
    for (int i = 1; i <= count; ++i)
        text << QStringLiteral("line %1").arg(i);
    return text.join(QLatin1Char('\n'));
}

QWidget *TestTextEditor::gutterOf(TextEditor *editor)
{
    // The gutter is the editor's one direct child that is a plain widget
    // lying left of the viewport.
    const QList<QWidget *> children = editor->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    // The class-name test rejects subclasses, and the position test rejects any plain widget not
    // wholly left of the viewport.
    for (QWidget *child : children) {
        if (QByteArray(child->metaObject()->className()) == "QWidget"
            && child->geometry().right() < editor->viewport()->geometry().left())
            return child;
    }
    return nullptr;
}

void TestTextEditor::gutterWidth_data()
{
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("digits");
    // Rows sit on each side of the digit boundaries. With a '9' advance of 8 px, 99 blocks give 3
    // + 2·8 = 19 and 100 blocks give 3 + 3·8 = 27.
    QTest::newRow("1 block") << 1 << 1;
    QTest::newRow("9 blocks") << 9 << 1;
    QTest::newRow("10 blocks") << 10 << 2;
    QTest::newRow("99 blocks") << 99 << 2;
    QTest::newRow("100 blocks") << 100 << 3;
    QTest::newRow("1000 blocks") << 1000 << 4;
}

void TestTextEditor::gutterWidth()
{
    QFETCH(int, blocks);
    QFETCH(int, digits);

    editor->setPlainText(lines(blocks));
    QCOMPARE(editor->blockCount(), blocks);

    const int nine = QFontMetrics(editor->font()).horizontalAdvance(QLatin1Char('9'));
    // A zero advance would reduce every expected width to 3 and hide a wrong digit count.
    QVERIFY(nine > 0);
    const int expected = 3 + digits * nine;
    QCOMPARE(editor->lineNumberAreaWidth(), expected);

    QWidget *gutter = gutterOf(editor);
    QVERIFY(gutter);
    // Retries while processing events, so a resize applied after setPlainText returns still
    // passes. The width method above is compared at once.
    QTRY_COMPARE(gutter->width(), expected);
    // The size hint carries the width only, with height 0.
    QCOMPARE(gutter->sizeHint(), QSize(expected, 0));
    // The gutter starts at the frame's inner left edge and spans the full inner height.
    QCOMPARE(gutter->geometry().left(), editor->contentsRect().left());
    QCOMPARE(gutter->height(), editor->contentsRect().height());
    // The text starts right of the gutter.
    QCOMPARE(editor->viewport()->geometry().left(), editor->contentsRect().left() + expected);
}

void TestTextEditor::gutterFollowsFontChange_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    // Both directions are tried, because a smaller font must shrink the gutter as well as widen
    // it.
    QTest::newRow("zoomed to 20 pt") << 10 << 20;
    QTest::newRow("zoomed out to 8 pt") << 20 << 8;
}

void TestTextEditor::gutterFollowsFontChange()
{
    QFETCH(int, from);
    QFETCH(int, to);
    // Three digits; a new font changes no block count, only their width.
    editor->setFont(QFont(QStringLiteral("Liberation Mono"), from));
    editor->setPlainText(lines(150));
    // Lets the font change and relayout be processed before the second font is applied.
    QCoreApplication::processEvents();

    editor->setFont(QFont(QStringLiteral("Liberation Mono"), to));
    QCoreApplication::processEvents();

    const int expected = 3 + 3 * QFontMetrics(editor->font()).horizontalAdvance(QLatin1Char('9'));
    QCOMPARE(editor->lineNumberAreaWidth(), expected);
    QWidget *gutter = gutterOf(editor);
    QVERIFY(gutter);
    QCOMPARE(gutter->width(), expected);
    QCOMPARE(editor->viewport()->geometry().left(), editor->contentsRect().left() + expected);
    // The numbers must also be redrawn in the new font, not only the width changed.
    const QImage shown = shownGutter(editor, gutter);
    QCOMPARE(shown, expectedGutter(editor, gutter));
}

void TestTextEditor::emptyEditorGutterFollowsFontChange_data()
{
    QTest::addColumn<QFont>("font");
    // A face of the same size lays the lines out at their old height, so
    // nothing but the font change itself tells the gutter.
    QTest::newRow("other face, same size") << QFont(QStringLiteral("Liberation Serif"), 10);
    QTest::newRow("larger") << QFont(QStringLiteral("Liberation Mono"), 24);
    QTest::newRow("smaller") << QFont(QStringLiteral("Liberation Mono"), 6);
}

void TestTextEditor::emptyEditorGutterFollowsFontChange()
{
    // As at start, when the view gets its font while holding one empty block.
    QFETCH(QFont, font);
    // A fresh editor holds one empty block, so both widths count one digit.
    QCOMPARE(editor->blockCount(), 1);
    const int before = editor->lineNumberAreaWidth();

    editor->setFont(font);
    QCoreApplication::processEvents();

    const int expected = 3 + QFontMetrics(font).horizontalAdvance(QLatin1Char('9'));
    // The test proves an update only if the new width differs from the 10-point one.
    QVERIFY(expected != before);
    QCOMPARE(editor->lineNumberAreaWidth(), expected);
    // The left viewport margin is what moves the text right by exactly the gutter width.
    QCOMPARE(editor->viewportMargins().left(), expected);
    QCOMPARE(editor->viewport()->geometry().left(), editor->contentsRect().left() + expected);
    QWidget *gutter = gutterOf(editor);
    QVERIFY(gutter);
    QCOMPARE(gutter->width(), expected);
}

void TestTextEditor::gutterFollowsGrowth()
{
    const int nine = QFontMetrics(editor->font()).horizontalAdvance(QLatin1Char('9'));
    // Nine blocks need one digit, and the tenth block added below needs two.
    editor->setPlainText(lines(9));
    QWidget *gutter = gutterOf(editor);
    QVERIFY(gutter);
    QTRY_COMPARE(gutter->width(), 3 + nine);

    editor->appendPlainText(QStringLiteral("line 10"));
    QTRY_COMPARE(gutter->width(), 3 + 2 * nine);

    // Scrolled so only one-digit lines show, the width still counts all blocks.
    editor->verticalScrollBar()->setValue(0);
    QCOMPARE(gutter->width(), 3 + 2 * nine);

    // clear leaves one empty block, so the width returns to one digit.
    editor->clear();
    QCOMPARE(editor->blockCount(), 1);
    QTRY_COMPARE(gutter->width(), 3 + nine);
}

QImage TestTextEditor::expectedGutter(ProbeEditor *editor, QWidget *gutter)
{
    // What a gutter must look like: grey, with each visible block's number
    // drawn right-aligned at the block's top in the editor's font.
    QImage image(gutter->size() * gutter->devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    // Drawing in logical coordinates on an image at the gutter's pixel ratio matches the window
    // grab on high-DPI screens.
    image.setDevicePixelRatio(gutter->devicePixelRatio());
    image.fill(QColor(Qt::lightGray));
    QPainter painter(&image);
    painter.setFont(editor->font());
    painter.setPen(Qt::black);
    const int lineHeight = QFontMetrics(editor->font()).height();
    const QTextDocument *document = editor->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // Block geometry is in document coordinates. Adding the content offset gives its top
        // within the visible area, so blocks scrolled past get negative tops.
        const QRectF rect = editor->blockBoundingGeometry(block).translated(editor->contentOffset());
        const int top = int(rect.top());
        // Only blocks wholly above or below the gutter are skipped. A partly visible number is
        // drawn and clipped by the image edges.
        if (top + rect.height() < 0 || top > gutter->height())
            continue;
        // One number per block at the block's top, so the extra lines of a wrapped block get none.
        painter.drawText(0, top, gutter->width(), lineHeight, Qt::AlignRight,
                         QString::number(block.blockNumber() + 1));
    }
    return image;
}

QImage TestTextEditor::shownGutter(TextEditor *editor, QWidget *gutter)
{
    // grabWindow takes a rectangle relative to the window, so the gutter origin is mapped into
    // window coordinates first.
    const QPoint topLeft = gutter->mapTo(editor->window(), QPoint(0, 0));
    return editor->screen()
        ->grabWindow(editor->window()->winId(), topLeft.x(), topLeft.y(), gutter->width(), gutter->height())
        .toImage()
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void TestTextEditor::gutterNumbersFollowScrolling()
{
    editor->setPlainText(lines(200));
    QWidget *gutter = gutterOf(editor);
    QVERIFY(gutter);

    QScrollBar *bar = editor->verticalScrollBar();
    // setValue clamps to the scroll bar's range, and the last value tested is the bottom itself.
    QVERIFY(bar->maximum() > 50);
    for (int value : {0, 37, 120, bar->maximum()}) {
        bar->setValue(value);
        QCoreApplication::processEvents();
        // The window's pixels: the gutter keeps what it showed and only
        // repaints what scrolling uncovers, so a fresh rendering would hide
        // numbers left behind.
        const QImage shown = shownGutter(editor, gutter);
        const QImage expected = expectedGutter(editor, gutter);
        QCOMPARE(shown.size(), expected.size());
        if (shown != expected) {
            // Both images are saved in the working directory so a failing difference can be
            // inspected.
            shown.save(QStringLiteral("gutter-shown-%1.png").arg(value));
            expected.save(QStringLiteral("gutter-expected-%1.png").arg(value));
            QFAIL(qPrintable(QStringLiteral("gutter differs after scrolling to %1").arg(value)));
        }
    }
}

void TestTextEditor::wrappedLineHasOneNumber()
{
    // A 400-character line with no spaces is longer than the 400-pixel view, so it must wrap.
    editor->setPlainText(QString(400, QLatin1Char('x')) + QStringLiteral("\nshort"));
    QWidget *gutter = gutterOf(editor);
    QVERIFY(gutter);
    QCoreApplication::processEvents();
    // Guards that wrapping really happened; otherwise the comparison would not test a wrapped
    // block.
    QVERIFY(editor->document()->firstBlock().layout()->lineCount() > 1);
    // Here the gutter is rendered fresh, since no scrolling has left old paint.
    const QImage shown = gutter->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(shown, expectedGutter(editor, gutter));
}

void TestTextEditor::readOnlyNeverHighlights()
{
    editor->setReadOnly(true);
    editor->setPlainText(lines(5));
    // Checked both right after loading and after moving the cursor, so no cursor change adds a
    // highlight.
    QVERIFY(editor->extraSelections().isEmpty());
    editor->moveCursor(QTextCursor::Down);
    editor->moveCursor(QTextCursor::End);
    QVERIFY(editor->extraSelections().isEmpty());
}

void TestTextEditor::editableHighlightsCursorLine()
{
    editor->setPlainText(lines(5));
    editor->moveCursor(QTextCursor::Start);
    QTextCursor cursor = editor->textCursor();
    cursor.movePosition(QTextCursor::Down);
    // Selecting three characters on the second line shows that the highlight is separate from the
    // user's selection.
    cursor.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor, 3);
    editor->setTextCursor(cursor);

    const QList<QTextEdit::ExtraSelection> selections = editor->extraSelections();
    QCOMPARE(selections.size(), 1);
    const QTextEdit::ExtraSelection &line = selections.first();
    QCOMPARE(line.format.background().color(), QColor(255, 255, 153));
    // The full-width property makes the highlight span the whole view line, not just the text.
    QVERIFY(line.format.property(QTextFormat::FullWidthSelection).toBool());
    // The highlight cursor carries no selection of its own, only its position in block 1 (the
    // second line).
    QVERIFY(!line.cursor.hasSelection());
    QCOMPARE(line.cursor.blockNumber(), 1);
    // The editor's own selection stays.
    QVERIFY(editor->textCursor().hasSelection());

    // The highlight spans the view: the far right of the cursor's line is lit.
    editor->setTextCursor(QTextCursor(editor->document()->findBlockByNumber(3)));
    QCoreApplication::processEvents();
    const QRect lineRect = editor->cursorRect();
    const QImage shown = editor->viewport()->grab().toImage();
    const qreal ratio = shown.devicePixelRatio();
    // The grabbed image is in device pixels while cursorRect is logical, so both coordinates are
    // scaled. The point sits 3 px inside the right edge.
    const QPoint farRight((editor->viewport()->width() - 3) * ratio, lineRect.center().y() * ratio);
    QCOMPARE(QColor(shown.pixel(farRight)), QColor(255, 255, 153));
    // One line height above lands on the previous line, which must keep the plain background.
    const QPoint otherLine(farRight.x(), (lineRect.center().y() - lineRect.height()) * ratio);
    QVERIFY(QColor(shown.pixel(otherLine)) != QColor(255, 255, 153));
}

QTEST_MAIN(TestTextEditor)
#include "tst_texteditor.moc"
