// The vault browser over a real container: import with erase, the refusals, export, remove.
#include "BrowserFixture.h"

#include "core/SecureErase.h"
#include "ui/FileViewerDialog.h"
#include "ui/MainWindow.h"
#include "ui/TransferProgressDialog.h"
#include "ui/VaultBrowserWidget.h"
#include "vault/FileBlockStore.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <functional>
#include <map>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace session_test;
using dorvex::vault::VaultContainer;

namespace {
// How long closeNextViewer keeps watching when the viewer must not open; the tests that pass it
// wait this span plus 50 ms at their end, so that the watch has run out before the test finishes.
constexpr int kNoViewerPollMs = 100;
}

// A fresh vault has three columns with these headers. Only Import works on it: View, Export and
// Remove act on a selected row, and there is none.
TEST_F(BrowserTest, EmptyVaultShowsNoRowsAndNoActions)
{
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(table->columnCount(), 3);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), QStringLiteral("Size"));
    EXPECT_EQ(table->horizontalHeaderItem(2)->text(), QStringLiteral("Imported"));
    EXPECT_TRUE(button("importButton")->isEnabled());
    for (const char* name : {"viewButton", "exportButton", "removeButton"})
        EXPECT_FALSE(button(name)->isEnabled()) << name;
}

// The vault file, its lock file and the account's files are one pick away in the file dialogs:
// importing one would erase it, exporting onto one would overwrite it. However the path is
// spelled, both are refused before anything is read or written.
TEST_F(BrowserTest, TheVaultsOwnFilesAreNeverImportedNorExportedOnto)
{
    // One entry, so that every export below has a selected row to act on.
    browser->importFromPath(makeSource(QStringLiteral("entry.txt"), "entry"));
    // Every refusal below must leave this counter as it is; this is checked after the loop,
    // together with the entry count.
    const quint64 generation = container->generationCounter();
    const QString lockPath = dorvex::vault::lockPathFor(vaultPath());
    ASSERT_TRUE(QFile::exists(lockPath));
    // Two symbolic links: one to the vault file itself and one to the whole data folder. Paths
    // through them reach the vault's files without naming them.
    ASSERT_TRUE(QFile::link(vaultPath(), sourceDir + QStringLiteral("/shortcut.drvx")));
    ASSERT_TRUE(QFile::link(dataDir, sourceDir + QStringLiteral("/data")));
    // A snapshot of the data folder before the loop, compared with == after it, so that no import
    // or export has created or lost a file there.
    const auto before = dataFolderFiles();
    ASSERT_TRUE(before.count(QStringLiteral("identity.dat")));

    // Spellings of the vault's own files: direct, the lock file, an account file, a path that
    // climbs out of the data folder with .. and back into it, a linked vault, and a file reached
    // through the linked folder. The last one does not exist yet, so only export can aim at it.
    const QString paths[] = {
        vaultPath(),
        lockPath,
        dataDir + QStringLiteral("/identity.dat"),
        dataDir + QStringLiteral("/../") + QFileInfo(dataDir).fileName() + QStringLiteral("/vault.drvx"),
        sourceDir + QStringLiteral("/shortcut.drvx"),
        sourceDir + QStringLiteral("/data/storage.dat"),
        sourceDir + QStringLiteral("/data/new-file.txt"),
    };
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        const QString name = QFileInfo(path).fileName();
        // A path that does not exist cannot be imported at all, so for new-file.txt only the
        // export refusal is tried.
        if (QFileInfo::exists(path)) {
            browser->importFromPath(path);
            EXPECT_EQ(status->text(), QStringLiteral("Could not import \"%1\" -- it is one of Murravo's own files (the "
                                                     "vault, its lock file or a file in its data folder), and "
                                                     "importing it would erase it.")
                                          .arg(name));
            EXPECT_TRUE(failureColoured());
        }
        // The row is selected again on each turn, because the export acts on whatever row is
        // selected.
        table->selectRow(0);
        exportSelectedTo(path);
        // Only the start and end of the message are compared: the middle quotes the path as it was
        // given, and the spelling differs from case to case.
        EXPECT_TRUE(status->text().startsWith(QStringLiteral("Could not export \"entry.txt\" -- \"")))
            << status->text().toStdString();
        EXPECT_TRUE(status->text().endsWith(QStringLiteral("\" is one of Murravo's own files (the vault, its lock "
                                                           "file or a file in its data folder). Choose another "
                                                           "location.")))
            << status->text().toStdString();
        EXPECT_TRUE(failureColoured());
    }
    // Nothing was read from, written to or created in the data folder, and the vault itself stayed
    // at one entry and the same generation.
    EXPECT_EQ(dataFolderFiles(), before);
    EXPECT_EQ(container->generationCounter(), generation);
    EXPECT_EQ(container->listEntries().size(), 1u);
}

// The window hands its browser the vault's path and the data folder.
TEST_F(BrowserTest, TheMainWindowsBrowserKnowsTheVaultsOwnFiles)
{
    // The fixture's browser is built over the same container. It is dropped first, so that the
    // only browser left is the one the window builds.
    browser.reset();
    // The container is moved into the window. From here on it is reached only through
    // window.container().
    MainWindow window(dorvex::crypto::SecureBuffer(key.data(), key.size()), QStringLiteral("alice"), kMachine,
                      std::move(container), *auth, *twoFactor, *storage, *idleLock, *guard, nullptr);
    // This browser was built by the window, not by the test. Its refusals therefore prove that the
    // window passed it the vault's path and the data folder.
    auto* inWindow = window.findChild<VaultBrowserWidget*>();
    ASSERT_NE(inWindow, nullptr);
    const QByteArray vaultBytes = readFile(vaultPath());
    inWindow->importFromPath(vaultPath());
    inWindow->importFromPath(dataDir + QStringLiteral("/identity.dat"));
    EXPECT_EQ(readFile(vaultPath()), vaultBytes);
    EXPECT_TRUE(QFile::exists(dataDir + QStringLiteral("/identity.dat")));
    EXPECT_TRUE(window.container()->listEntries().empty());
}

namespace {

// The file that the hook appends to. The hook empties it after its first use, so later erases in
// the same run are left alone.
QString g_changedByAnotherProgram;

// Another program appends to the original just before the erase starts.
bool appendBeforeTheErase(dorvex::core::SecureErase::Step step)
{
    // Only the Open step triggers the append, and only once. Returning true lets the erase go on
    // as usual.
    if (step == dorvex::core::SecureErase::Step::Open && !g_changedByAnotherProgram.isEmpty()) {
        QFile file(g_changedByAnotherProgram);
        if (file.open(QIODevice::Append))
            file.write("a line added after the import\n");
        g_changedByAnotherProgram.clear();
    }
    return true;
}

}  // namespace

TEST_F(BrowserTest, AnOriginalChangedAfterItWasReadIsKeptAndSaidSo)
{
    const QString source = makeSource(QStringLiteral("notes.txt"), "the notes as imported\n");
    g_changedByAnotherProgram = source;
    // The hook is global, so it is cleared right after the import. Otherwise a later test would
    // inherit it.
    dorvex::core::SecureErase::stepHook = &appendBeforeTheErase;
    browser->importFromPath(source);
    dorvex::core::SecureErase::stepHook = nullptr;

    EXPECT_EQ(status->text(), QStringLiteral("Imported \"notes.txt\", but the original at \"%1\" changed after it was "
                                             "read, so it was kept -- it's still on disk, and the vault holds the "
                                             "version that was read.")
                                  .arg(source));
    EXPECT_TRUE(failureColoured());
    // The original keeps both the imported text and the added line, and the vault still lists the
    // entry with the version that was read.
    EXPECT_EQ(readFile(source), QByteArray("the notes as imported\na line added after the import\n"));
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("notes.txt"));
}

TEST_F(BrowserTest, ImportListsTheEntryErasesTheOriginalAndExportGivesTheBytesBack)
{
    // 16 bytes repeated 1000 times plus one NUL makes 16001 bytes. The trailing zero byte checks
    // that neither the import nor the export stops at a NUL.
    const QByteArray bytes = QByteArray("report contents\n").repeated(1000) + QByteArray(1, '\0');
    const QString source = makeSource(QStringLiteral("report.txt"), bytes);
    browser->importFromPath(source);

    EXPECT_EQ(status->text(), QStringLiteral("Imported \"report.txt\" and securely erased the original."));
    EXPECT_FALSE(failureColoured());
    EXPECT_FALSE(QFile::exists(source));
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("report.txt"));
    // The Size column holds the decimal byte count followed by " bytes", for example "16001
    // bytes".
    EXPECT_EQ(table->item(0, 1)->text(), QString::number(bytes.size()) + QStringLiteral(" bytes"));
    // The Imported column must parse as an ISO date.
    const QDateTime imported = QDateTime::fromString(table->item(0, 2)->text(), Qt::ISODate);
    EXPECT_TRUE(imported.isValid()) << table->item(0, 2)->text().toStdString();

    table->selectRow(0);
    EXPECT_TRUE(button("exportButton")->isEnabled());
    EXPECT_TRUE(button("removeButton")->isEnabled());
    EXPECT_TRUE(button("viewButton")->isEnabled());

    const QString exported = sourceDir + QStringLiteral("/out.txt");
    // Answers the file dialog that onExportClicked opens, by typing the full output path into it.
    dorvex::test::whenShown<QFileDialog>([exported](QFileDialog* dialog) {
        // Typed as a user would: selectFile() races the dialog's directory listing.
        auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(nameEdit, nullptr);
        nameEdit->setText(exported);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    browser->onExportClicked();
    EXPECT_EQ(readFile(exported), bytes) << status->text().toStdString();
    EXPECT_EQ(status->text(), QStringLiteral("Exported \"report.txt\"."));
    EXPECT_FALSE(failureColoured());
}

TEST_F(BrowserTest, NameCollisionIsRefusedAndKeepsTheOriginal)
{
    browser->importFromPath(makeSource(QStringLiteral("a.txt"), "first"));
    const QString again = sourceDir + QStringLiteral("/again");
    ASSERT_TRUE(QDir().mkpath(again));
    // A second a.txt in another folder: a different file with the same name as the entry already
    // in the vault.
    const QString second = again + QStringLiteral("/a.txt");
    writeFile(second, "second");
    const quint64 generation = container->generationCounter();

    browser->importFromPath(second);
    EXPECT_EQ(status->text(),
              QStringLiteral("Could not import \"a.txt\" (a file with that name may already be in the vault)."));
    EXPECT_TRUE(failureColoured());
    // The refused original is untouched, the generation is unchanged, and the stored entry still
    // holds the first file's bytes.
    EXPECT_EQ(readFile(second), QByteArray("second"));
    EXPECT_EQ(container->generationCounter(), generation);
    auto stored = container->readFileBytes(QStringLiteral("a.txt"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(stored->data()), static_cast<int>(stored->size())), "first");
}

TEST_F(BrowserTest, FileTooLargeToImportIsRefusedWithTheReasonAndKept)
{
    const QString source = sourceDir + QStringLiteral("/disk.img");
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // resize makes a sparse file, so the test needs no real disk space. The refusal comes from
        // the file's size alone.
        if (!file.resize(qint64{1} << 40))
            GTEST_SKIP() << "this file system does not hold a sparse 1 TiB file";
    }
    const quint64 generation = container->generationCounter();
    browser->importFromPath(source);
    EXPECT_EQ(status->text(), QStringLiteral("Could not import \"disk.img\" -- it is larger than the largest file the "
                                             "vault can hold (34359738368 bytes). Nothing was changed."));
    EXPECT_TRUE(failureColoured());
    // The file keeps its full length and the vault is unchanged. The file is removed by hand at
    // the end because of its size.
    EXPECT_EQ(QFileInfo(source).size(), qint64{1} << 40);
    EXPECT_EQ(container->generationCounter(), generation);
    EXPECT_EQ(table->rowCount(), 0);
    QFile::remove(source);
}

// Every refusal names its own cause: none of these is a name already in the vault, and none is a
// missing delete permission.
TEST_F(BrowserTest, RefusedImportsNameTheirRealCause)
{
    // The message shared by the FIFO case and the device case, filled in with each one's file
    // name.
    const QString notAFile = QStringLiteral("Could not import \"%1\" -- it is a device, a pipe or a socket, not an "
                                            "ordinary file. Only ordinary files can be imported. Nothing was changed.");
    // The byte 0xE9 standing on its own is not valid UTF-8.
    const QByteArray rawName("caf\xe9.txt");  // Latin-1, not valid UTF-8
    const struct {
        const char* what;
        // Each arrange runs inside the loop, in order, against the shared vault. An index filled
        // by one case therefore stays full for the cases after it.
        std::function<QString()> arrange;  // the path to import
        QString expected;
    } cases[] = {
        {"FIFO",
         [this] {
             const QString fifo = sourceDir + QStringLiteral("/pipe");
             // mkfifo makes a named pipe with owner-only permissions; an import must never open it
             // for reading.
             EXPECT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
             return fifo;
         },
         notAFile.arg(QStringLiteral("pipe"))},
        {"character device", [] { return QStringLiteral("/dev/null"); },
         notAFile.arg(QStringLiteral("null"))},
        {"folder",
         [this] {
             const QString folder = sourceDir + QStringLiteral("/reports");
             EXPECT_TRUE(QDir().mkpath(folder));
             return folder;
         },
         QStringLiteral("Could not import \"reports\" -- it is a folder, not a file. Import the files inside it one at "
                        "a time. Nothing was changed.")},
        {"full index",
         [this] {
             fillIndex();
             return makeSource(QStringLiteral("late.txt"), "late");
         },
         QStringLiteral("Could not import \"late.txt\" -- the vault's index is full and cannot list another file. "
                        "Nothing was changed; remove files you no longer need from the vault to make room.")},
        {"name that is not UTF-8",
         [this, rawName] {
             // The raw bytes are used as the path through POSIX open, since a QString cannot carry
             // this name. O_EXCL makes the call fail if the file already exists.
             const int fd = ::open(QFile::encodeName(sourceDir + QLatin1Char('/')).append(rawName).constData(),
                                   O_WRONLY | O_CREAT | O_EXCL, 0600);
             EXPECT_GE(fd, 0);
             ::close(fd);
             // As any decoding of the name gives it to the program.
             return sourceDir + QLatin1Char('/') + QFile::decodeName(rawName);
         },
         QStringLiteral("Could not import \"%1\" -- its name is not valid UTF-8 text, so Murravo cannot open the file "
                        "by that name. Nothing was changed; rename the file and import it again.")
             .arg(QFile::decodeName(rawName))},
        {"past the size limit",
         [this] {
             // The limit sits 4 bytes above the current total, so the five bytes of "five!" would
             // push the vault past it.
             container->setMaxSizeBytes(container->currentTotalSizeBytes() + 4);
             return makeSource(QStringLiteral("big.txt"), "five!");
         },
         QStringLiteral("Could not import \"big.txt\" -- the vault would grow past its size limit. Nothing was "
                        "changed; raise or remove the limit in File > Configure > Storage, or remove files you no "
                        "longer need from the vault.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = c.arrange();
        // The generation and the entry count are taken for each case, so every refusal is checked
        // against the state just before it.
        const quint64 generation = container->generationCounter();
        const std::size_t entries = container->listEntries().size();
        // The status is cleared, so that the text of an earlier case cannot satisfy this one.
        status->clear();

        browser->importFromPath(path);

        EXPECT_EQ(status->text(), c.expected);
        // Neither of the generic causes may stand in for the real one.
        EXPECT_FALSE(status->text().contains(QStringLiteral("may already be in the vault")));
        EXPECT_FALSE(status->text().contains(QStringLiteral("permission")));
        EXPECT_TRUE(failureColoured());
        EXPECT_EQ(container->generationCounter(), generation);
        EXPECT_EQ(container->listEntries().size(), entries);
    }
    // lstat on the raw bytes proves that the file with the undecodable name is still there under
    // its real name.
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(sourceDir + QLatin1Char('/')).append(rawName).constData(), &st), 0)
        << "the file with the undecodable name is still there";
    // The file refused by the full index was kept.
    EXPECT_TRUE(QFile::exists(sourceDir + QStringLiteral("/late.txt")));
}

TEST_F(BrowserTest, FileThatMayNotBeDeletedIsRefusedBeforeTheVaultIsTouched)
{
    const QString locked = sourceDir + QStringLiteral("/locked");
    ASSERT_TRUE(QDir().mkpath(locked));
    const QString source = locked + QStringLiteral("/secret.pdf");
    writeFile(source, "%PDF-1.4");
    // Root ignores directory permissions, so for root the folder is made immutable instead. Either
    // way, no entry inside it can be deleted.
    const bool asRoot = ::geteuid() == 0;
    // For anyone else, a folder with no write permission keeps its files from being deleted.
    if (asRoot ? !setImmutable(locked, true) : !QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner))
        GTEST_SKIP() << "cannot take away delete permission here";
    const quint64 generation = container->generationCounter();

    browser->importFromPath(source);

    // Delete permission is given back before the checks, so that the folder can be removed
    // afterwards.
    if (asRoot)
        setImmutable(locked, false);
    else
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(status->text(),
              QStringLiteral("Could not import \"secret.pdf\" -- you don't have permission to delete this file, and "
                             "this import flow always removes the original after copying it in. Free up delete "
                             "permission on it first, or move a copy somewhere you can delete before importing it."));
    EXPECT_TRUE(failureColoured());
    // The refusal comes before the vault is touched: the generation is unchanged, the vault is
    // empty and the source still exists.
    EXPECT_EQ(container->generationCounter(), generation);
    EXPECT_TRUE(container->listEntries().empty());
    EXPECT_TRUE(QFile::exists(source));
}

TEST_F(BrowserTest, ImportWhoseEraseFailsListsTheEntryAndNamesThePath)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs an immutable file, which only root can make";
    const QString source = makeSource(QStringLiteral("kept.txt"), "still here");
    if (!setImmutable(source, true))
        GTEST_SKIP() << "the file system does not take the immutable flag";
    // The import commits, but the erase fails on the immutable file. The flag is cleared right
    // after.
    browser->importFromPath(source);
    setImmutable(source, false);

    EXPECT_EQ(status->text(), QStringLiteral("Imported \"kept.txt\", but the original at \"%1\" could not be erased "
                                             "-- it's still on disk.")
                                  .arg(source));
    EXPECT_TRUE(failureColoured());
    // The entry stays listed even though its original could not be erased.
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("kept.txt"));
}

TEST_F(BrowserTest, RemoveAsksWithCancelAsDefaultAndOnlyYesRemoves)
{
    browser->importFromPath(makeSource(QStringLiteral("draft.docx"), "PK draft"));
    const QString before = status->text();
    table->selectRow(0);

    // answerNextMessage records the question box and answers it. It reports whether Cancel was the
    // default button.
    auto cancelled = answerNextMessage(QMessageBox::Cancel);
    browser->onRemoveClicked();
    EXPECT_TRUE(cancelled->shown);
    EXPECT_TRUE(cancelled->cancelWasDefault);
    EXPECT_EQ(cancelled->title, QStringLiteral("Remove From Vault"));
    EXPECT_EQ(cancelled->text, QStringLiteral("Permanently remove \"draft.docx\" from the vault?\n\nThis cannot be "
                                              "undone -- there is no way to recover this file afterward."));
    EXPECT_TRUE(container->contains(QStringLiteral("draft.docx")));
    // A cancelled removal leaves the status line as it was.
    EXPECT_EQ(status->text(), before);

    auto confirmed = answerNextMessage(QMessageBox::Yes);
    browser->onRemoveClicked();
    EXPECT_TRUE(confirmed->shown);
    EXPECT_FALSE(container->contains(QStringLiteral("draft.docx")));
    EXPECT_EQ(status->text(), QStringLiteral("Removed \"draft.docx\" from the vault."));
    EXPECT_EQ(table->rowCount(), 0);
    // Once the only row is gone, Remove is off again.
    EXPECT_FALSE(button("removeButton")->isEnabled());
}

TEST_F(BrowserTest, ClearingTheListLeavesNoNameOnScreen)
{
    browser->importFromPath(makeSource(QStringLiteral("one.txt"), "1"));
    browser->importFromPath(makeSource(QStringLiteral("two.txt"), "2"));
    table->selectRow(1);
    // Only the screen is cleared: the vault keeps both entries, and with no row left, Export and
    // Remove are off.
    browser->clearDisplayedFileList();
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_FALSE(button("exportButton")->isEnabled());
    EXPECT_FALSE(button("removeButton")->isEnabled());
    EXPECT_EQ(container->listEntries().size(), 2u);
}

TEST_F(BrowserTest, ViewAndDoubleClickOpenTheViewerOnTheEntry)
{
    browser->importFromPath(makeSource(QStringLiteral("notes.txt"), "in memory only"));
    browser->importFromPath(makeSource(QStringLiteral("tool.bin"), "binary"));
    table->selectRow(0);
    ASSERT_TRUE(button("viewButton")->isEnabled());
    const QString statusBefore = status->text();

    auto seen = closeNextViewer();
    button("viewButton")->click();
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->name, QStringLiteral("notes.txt"));
    EXPECT_EQ(seen->text, QStringLiteral("in memory only"));
    EXPECT_EQ(status->text(), statusBefore) << "a successful view leaves the status line alone";

    seen = closeNextViewer();
    // Row 1, column 2: a double click on any column of a row opens that row's entry.
    browser->onRowDoubleClicked(1, 2);
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->name, QStringLiteral("tool.bin"));
    // For a kind it cannot show, the viewer still opens and says so.
    EXPECT_TRUE(seen->text.startsWith(QStringLiteral("Murravo's built-in viewer doesn't support")));
}

// Each kind has a size the viewer can show within memory; a larger entry is refused from its
// listed size, before it is decrypted, and the viewer never opens.
TEST_F(BrowserTest, EntriesTooLargeToViewAreRefusedBeforeDecrypting)
{
    // Each case is one byte over the limit for its kind.
    const struct {
        const char* name;
        qint64 size;
    } cases[] = {
        {"big.pdf", FileViewerDialog::kMaxPdfBytes + 1},
        {"big.png", FileViewerDialog::kMaxImageBytes + 1},
        {"big.docx", FileViewerDialog::kMaxOfficeBytes + 1},
        {"big.xlsx", FileViewerDialog::kMaxOfficeBytes + 1},
        {"big.txt", FileViewerDialog::kMaxTextBytes + 1},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        browser->importFromPath(makeSource(name, QByteArray(c.size, 'x')));
        const auto row = table->findItems(name, Qt::MatchExactly);
        ASSERT_EQ(row.size(), 1) << c.name;
        // The short watch gives up after kNoViewerPollMs, because the viewer must not open.
        auto seen = closeNextViewer(kNoViewerPollMs);
        browser->viewRow(row.front()->row());
        // Stops at once: a text of this size in one line would keep the viewer busy for minutes.
        ASSERT_FALSE(seen->shown) << c.name;
        EXPECT_TRUE(failureColoured()) << c.name;
        // The message names the entry's size and, as its third number, the limit itself, which is
        // c.size - 1.
        EXPECT_EQ(status->text(),
                  QStringLiteral("Could not open \"%1\" for viewing -- at %2 bytes it is larger than the %3 bytes the "
                                 "viewer shows of this kind of file, so that it stays within memory. Use Export to "
                                 "open it in another application.")
                      .arg(name)
                      .arg(c.size)
                      .arg(c.size - 1))
            << c.name;
        // The entry is removed and the list refreshed, so that each case starts with an empty
        // table and the large entries do not pile up.
        ASSERT_TRUE(container->removeFile(name));
        browser->refreshList();
    }
    // Outlasts the last watch's span before the test ends.
    QTest::qWait(kNoViewerPollMs + 50);
}

TEST_F(BrowserTest, AnEntryThatCannotBeDecryptedIsReportedNotShown)
{
    browser->importFromPath(makeSource(QStringLiteral("notes.txt"), "words"));
    // Once the container is locked, reading the entry fails, so the view must report the failure
    // instead of opening.
    container->lockSynchronously();
    auto seen = closeNextViewer(kNoViewerPollMs);
    browser->viewRow(0);
    EXPECT_FALSE(seen->shown);
    EXPECT_EQ(status->text(), QStringLiteral("Could not open \"notes.txt\" for viewing."));
    EXPECT_TRUE(failureColoured());
}

// The dialog is for slow transfers only: a small import and its export, over in a moment, never
// show it under the default delay.
TEST_F(BrowserTest, AFastTransferShowsNoProgressDialog)
{
    // showDelayMs is a shared static. This test depends on its default, which is positive.
    ASSERT_GT(TransferProgressDialog::showDelayMs, 0) << "the default delay";
    // The watcher records the title of any transfer dialog it sees. An empty title means that none
    // was shown.
    CancelWhenShown watcher;
    const QByteArray contents("a short note");
    const QString source = makeSource(QStringLiteral("note.txt"), contents);
    browser->importFromPath(source);
    ASSERT_EQ(table->rowCount(), 1) << status->text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(source));
    table->selectRow(0);
    // A fresh folder, so that the export has no name clash with the source.
    const QString exported = dorvex::test::makeScratchDir() + QStringLiteral("/note.txt");
    exportSelectedTo(exported);
    EXPECT_EQ(readFile(exported), contents);
    EXPECT_TRUE(watcher.title.isEmpty()) << "shown: " << watcher.title.toStdString();
}

TEST_F(BrowserTest, ProgressDialogsCancelImportAndExportLeavingEverythingAsItWas)
{
    // The delay is saved here and put back at the end, since it is shared by every test.
    const int delay = TransferProgressDialog::showDelayMs;
    TransferProgressDialog::showDelayMs = 0;  // shown at the first window, not after half a second
    CancelWhenShown canceller;
    // Three windows, so that the cancel lands part-way.
    const QByteArray contents(static_cast<qsizetype>(3 * dorvex::vault::TransferOptions::kWindowBytes), 'z');
    const QString source = makeSource(QStringLiteral("holiday.mkv"), contents);
    // Dropping the container first gives the vault file as it stands on disk. The browser held the
    // old container, so it is rebuilt and its status label and table are looked up again.
    container.reset();  // the vault file's bytes as they stand
    const QByteArray vaultBefore = readFile(vaultPath());
    container = reopen(key);
    ASSERT_NE(container, nullptr);
    browser = std::make_unique<VaultBrowserWidget>(*container, vaultPath(), dataDir);
    status = browser->findChild<QLabel*>(QStringLiteral("vaultStatusLabel"));
    table = browser->findChild<QTableWidget*>(QStringLiteral("vaultTable"));

    browser->importFromPath(source);
    EXPECT_EQ(canceller.title, QStringLiteral("Murravo - Importing"));
    EXPECT_EQ(canceller.label, QStringLiteral("Importing \"holiday.mkv\"..."));
    EXPECT_EQ(status->text(),
              QStringLiteral("Import of \"holiday.mkv\" was cancelled. Nothing was changed, and the original is still "
                             "in place."));
    EXPECT_FALSE(failureColoured());
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(readFile(source), contents);
    // A cancelled import leaves the vault file identical, byte for byte, not just the same size.
    EXPECT_EQ(QFileInfo(vaultPath()).size(), vaultBefore.size());
    EXPECT_EQ(readFile(vaultPath()), vaultBefore);

    // With the canceller off, the same source imports fully and its original is erased.
    canceller.enabled = false;
    browser->importFromPath(source);
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_FALSE(QFileInfo::exists(source));

    // The title is cleared, so that only the export's dialog can fill it in.
    canceller.enabled = true;
    canceller.title.clear();
    table->selectRow(0);
    const QString folder = dorvex::test::makeScratchDir();
    exportSelectedTo(folder + QStringLiteral("/holiday.mkv"));
    EXPECT_EQ(canceller.title, QStringLiteral("Murravo - Exporting"));
    EXPECT_EQ(canceller.label, QStringLiteral("Exporting \"holiday.mkv\"..."));
    EXPECT_EQ(status->text(), QStringLiteral("Export of \"holiday.mkv\" was cancelled. Nothing was written."));
    // A cancelled export leaves nothing in the folder, not even a hidden file.
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());

    canceller.enabled = false;
    table->selectRow(0);
    // Exporting again without the canceller writes the full contents, so the earlier cancel left
    // nothing behind that blocks the same name.
    exportSelectedTo(folder + QStringLiteral("/holiday.mkv"));
    EXPECT_EQ(readFile(folder + QStringLiteral("/holiday.mkv")), contents);
    TransferProgressDialog::showDelayMs = delay;
    // Outlasts any watch still running before the test ends.
    QTest::qWait(kNoViewerPollMs + 50);
}

