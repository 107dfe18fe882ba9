/*
 * Registers itself as the QDesktopServices handler for http, https, file and the empty scheme
 * while alive, recording each URL passed to openUrl in openedUrls instead of opening it.
 */
#include "urlrecorder.h"

#include <QDesktopServices>
#include <QStringList>

namespace {

const QStringList HandledSchemes = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"),
                                    QString()};

} // namespace

UrlRecorder::UrlRecorder()
{
    for (const QString &scheme : HandledSchemes)
        QDesktopServices::setUrlHandler(scheme, this, "openUrl");
}

UrlRecorder::~UrlRecorder()
{
    for (const QString &scheme : HandledSchemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

void UrlRecorder::openUrl(const QUrl &url)
{
    openedUrls.append(url);
}
