/*
 * Keeps a line-number gutter beside the plain-text view. The viewport's left margin is set to the
 * gutter's width, and the gutter widget is laid over that margin on each resize. The editor's
 * scroll and repaint requests are passed on to the gutter, which paints by calling back into
 * lineNumberAreaPaintEvent.
 */
#include "texteditor.h"

#include "linenumberarea.h"

#include <QPainter>
#include <QTextBlock>

namespace {
// Pixels added to the digits so the numbers do not touch the text.
const int GutterPadding = 3;
}

TextEditor::TextEditor(QWidget *parent)
    : QPlainTextEdit(parent)
{
    lineNumberArea = new LineNumberArea(this);

    connect(this, &TextEditor::blockCountChanged, this, &TextEditor::updateLineNumberAreaWidth);
    connect(this, &TextEditor::updateRequest, this, &TextEditor::updateLineNumberArea);
    connect(this, &TextEditor::cursorPositionChanged, this, &TextEditor::highlightCurrentLine);

    // No block-count change is signalled at construction, so the margin is set once here.
    updateLineNumberAreaWidth(0);
}

TextEditor::~TextEditor() = default;

int TextEditor::lineNumberAreaWidth()
{
    // Counts the digits of the highest line number, at least one: 1234 blocks give 4 digits, so
    // the width is 3 plus four advances of '9'.
    int n = qMax(1, blockCount());
    int digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return GutterPadding + digits * fontMetrics().horizontalAdvance(QLatin1Char('9'));
}

void TextEditor::updateLineNumberAreaWidth(int /* newBlockCount */)
{
    setViewportMargins(lineNumberAreaWidth(), 0, 0, 0);
}

void TextEditor::updateLineNumberArea(const QRect &rect, int dy)
{
    // A nonzero dy means the text scrolled, so the gutter is shifted by the same amount instead of
    // being repainted in full.
    if (dy)
        lineNumberArea->scroll(0, dy);
    else
        lineNumberArea->update(0, rect.y(), lineNumberArea->width(), rect.height());

    // When the whole viewport is redrawn, the margin is recomputed as well.
    if (rect.contains(viewport()->rect()))
        updateLineNumberAreaWidth(0);
}

void TextEditor::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);

    const QRect cr = contentsRect();
    lineNumberArea->setGeometry(QRect(cr.left(), cr.top(), lineNumberAreaWidth(), cr.height()));
}

void TextEditor::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    // The gutter is as wide as the font's digits, and a new font that leaves
    // the block count alone (as at start, with one empty block) sends no
    // other signal that would widen it.
    if (event->type() == QEvent::FontChange)
        updateLineNumberAreaWidth(0);
}

void TextEditor::highlightCurrentLine()
{
    QList<QTextEdit::ExtraSelection> extraSelections;

    // A read-only editor gets an empty list, which clears any earlier highlight.
    if (!isReadOnly()) {
        QTextEdit::ExtraSelection selection;
        selection.format.setBackground(QColor(Qt::yellow).lighter(160));
        selection.format.setProperty(QTextFormat::FullWidthSelection, true);
        selection.cursor = textCursor();
        selection.cursor.clearSelection();
        extraSelections.append(selection);
    }

    setExtraSelections(extraSelections);
}

void TextEditor::lineNumberAreaPaintEvent(QPaintEvent *event)
{
    QPainter painter(lineNumberArea);
    painter.fillRect(event->rect(), Qt::lightGray);

    QTextBlock block = firstVisibleBlock();
    int blockNumber = block.blockNumber();
    // Top of the first visible block in viewport coordinates, so the numbers line up with the text
    // as it is scrolled.
    int top = int(blockBoundingGeometry(block).translated(contentOffset()).top());
    int bottom = top + int(blockBoundingRect(block).height());

    // Stops at the document's end or below the area being repainted; blocks above that area are
    // passed over without drawing.
    while (block.isValid() && top <= event->rect().bottom()) {
        if (block.isVisible() && bottom >= event->rect().top()) {
            painter.setPen(Qt::black);
            painter.drawText(0, top, lineNumberArea->width(), fontMetrics().height(),
                             Qt::AlignRight, QString::number(blockNumber + 1));
        }

        block = block.next();
        top = bottom;
        bottom = top + int(blockBoundingRect(block).height());
        ++blockNumber;
    }
}
