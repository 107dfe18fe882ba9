#ifndef URLRECORDER_H
#define URLRECORDER_H

#include <QList>
#include <QObject>
#include <QUrl>

// Stands in for the desktop's URL handler while it lives: every address the
// program hands to the desktop (web, file, or none at all for in-page and
// relative links) is recorded instead of opened.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    UrlRecorder();
    ~UrlRecorder() override;

    QList<QUrl> openedUrls;

public slots:
    void openUrl(const QUrl &url);
};

#endif // URLRECORDER_H
