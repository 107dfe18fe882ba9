#ifndef LINENUMBERAREA_H
#define LINENUMBERAREA_H

#include <QWidget>

class TextEditor;

// The gutter of a TextEditor: it takes its width from the editor and lets
// the editor paint it.
class LineNumberArea : public QWidget
{
public:
    explicit LineNumberArea(TextEditor *editor);
    ~LineNumberArea() override;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TextEditor *textEditor;
};

#endif // LINENUMBERAREA_H
