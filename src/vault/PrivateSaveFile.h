#pragma once

#include "vault/WindowPipeline.h"

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace dorvex::vault {

// Writes a file that only its owner may read: a new file in the destination's folder, mode 0600
// before its first byte whatever the umask, every write checked, synced to the device, then
// renamed over the destination. The new file has no name while it is written (where the file
// system allows), so that a crash or kill part-way leaves no copy under any name; it is named
// only once complete and synced, just before the rename. On any failure, and when it is discarded
// or destroyed before its commit, the new file is overwritten and removed, and an existing
// destination is left exactly as it was. Only a regular file (or nothing) is replaced.
class PrivateSaveFile {
public:
    // The steps that touch the file system, in the order they happen: CreateUnnamed, then Create
    // only where no unnamed file could be made, the writes, Sync, then Name only for an unnamed
    // file (its temporary name), and Rename.
    enum class Step { CreateUnnamed, Create, Write, Sync, Name, Rename };

    explicit PrivateSaveFile(const QString& destinationPath);
    ~PrivateSaveFile();
    PrivateSaveFile(const PrivateSaveFile&) = delete;
    PrivateSaveFile& operator=(const PrivateSaveFile&) = delete;

    // Creates the new file in the destination's folder.
    [[nodiscard]] bool open();
    [[nodiscard]] bool append(const unsigned char* data, std::size_t length);
    // Synced, closed and renamed over the destination.
    [[nodiscard]] bool commit();
    // What was written may be plaintext: it is overwritten with zeros and synced before the
    // file is removed, so that it does not outlive the export in the file's blocks.
    void discard() noexcept;

    // The whole file at once.
    [[nodiscard]] static bool write(const QString& destinationPath, const unsigned char* data, std::size_t length);

    // Test seam, asked before every step: false makes that step fail as the system call would;
    // for CreateUnnamed, as on a file system without unnamed files (a named one is made instead).
    static bool (*stepHook)(Step step);

private:
    // The file under a temporary name where no unnamed one can be made; its descriptor or -1.
    [[nodiscard]] int createNamed();
    [[nodiscard]] bool nameUnnamed();

    QString destination_;
    QByteArray target_;
    QByteArray temporary_;  // the new file's name; empty while it has none
    int fd_ = -1;
    std::size_t written_ = 0;
    WriteBackPacer pacer_;
};

}  // namespace dorvex::vault
