/*
 * Tells whether a path leads to one of the vault's own files. resolvedFilePath turns every path
 * into one comparable form, and sameExistingFile catches second routes to a file that path
 * comparison misses. isOwnFile applies both checks to the container and its lock file, and a
 * prefix test to the data folder.
 */
#include "vault/OwnFiles.h"

#include "vault/FileBlockStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace dorvex::vault {

bool sameExistingFile(const QString& a, const QString& b)
{
    struct stat first {};
    struct stat second {};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0
        && ::stat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev
        && first.st_ino == second.st_ino;
}

QString resolvedFilePath(const QString& path)
{
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    // A missing file is kept under its resolved folder. For example, "/tmp/../tmp/new.bin" gives
    // "/tmp/new.bin".
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return QDir::cleanPath(info.absoluteFilePath());
    // At the root this avoids producing "//name".
    return folder == QStringLiteral("/") ? folder + info.fileName() : folder + QLatin1Char('/') + info.fileName();
}

bool isOwnFile(const QString& path, const QString& containerPath, const QString& dataFolder)
{
    const QString candidate = resolvedFilePath(path);
    if (candidate.isEmpty())
        return false;
    if (!containerPath.isEmpty()) {
        for (const QString& own : {containerPath, lockPathFor(containerPath)}) {
            // The path comparison still matches a vault file that does not exist yet, where the
            // stat comparison is false.
            if (candidate == resolvedFilePath(own) || sameExistingFile(candidate, own))
                return true;
        }
    }
    if (!dataFolder.isEmpty()) {
        const QString folder = resolvedFilePath(dataFolder);
        // The trailing slash keeps "/data/vault2/x" from counting as inside "/data/vault".
        const QString inside = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        if (candidate == folder || candidate.startsWith(inside))
            return true;
    }
    return false;
}

}  // namespace dorvex::vault
