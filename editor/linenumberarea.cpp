/*
 * Leaves every size and paint decision for the gutter to its TextEditor, which is also its parent
 * widget.
 */
#include "linenumberarea.h"

#include "texteditor.h"

LineNumberArea::LineNumberArea(TextEditor *editor)
    : QWidget(editor), textEditor(editor)
{
}

LineNumberArea::~LineNumberArea() = default;

QSize LineNumberArea::sizeHint() const
{
    return QSize(textEditor->lineNumberAreaWidth(), 0);
}

void LineNumberArea::paintEvent(QPaintEvent *event)
{
    textEditor->lineNumberAreaPaintEvent(event);
}
