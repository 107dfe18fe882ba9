/*
 * Adds a suffix to a name; a name too long for MaxName is cut and marked with a hash of the whole
 * name.
 */
#include "siblingname.h"

#include <QCryptographicHash>

namespace {

// Cuts UTF-8 text to at most size bytes without splitting a character.
QByteArray cutText(const QByteArray &text, qsizetype size)
{
    if (text.size() <= size)
        return text;
    // Bytes of the form 10xxxxxx continue a character, so stepping back past them cuts at a
    // character's start.
    while (size > 0 && (uchar(text.at(size)) & 0xC0) == 0x80)
        --size;
    return text.left(size);
}

} // namespace

QByteArray SiblingName::beside(const QByteArray &path, const QByteArray &suffix)
{
    const qsizetype slash = path.lastIndexOf('/');
    // With no slash, lastIndexOf gives -1: the folder part is empty and the whole path is the
    // name.
    return path.left(slash + 1) + of(path.mid(slash + 1), suffix);
}

QByteArray SiblingName::of(const QByteArray &name, const QByteArray &suffix)
{
    if (name.size() + suffix.size() <= MaxName)
        return name + suffix;
    const QByteArray hash =
        '~' + QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex().left(16);
    return cutText(name, qMax<qsizetype>(0, MaxName - suffix.size() - hash.size())) + hash + suffix;
}
