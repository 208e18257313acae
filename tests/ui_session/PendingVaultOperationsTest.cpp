// The vault's relocation and deletion that the configure dialog records and the next start
// carries out: through the dialog and whole program starts, against a full or foreign file
// system, and with a crash at every durable step.
#include "SessionFixture.h"

#include "DiskCrash.h"
#include "Pilot.h"
#include "SmallTmpfs.h"
#include "VaultImageBuilder.h"
#include "session/PendingVaultOperations.h"
#include "app/MachineId.h"
#include "ui/ConfigureDialog.h"
#include "ui/MainWindow.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultFileMove.h"

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QPushButton>
#include <QUuid>

#include <functional>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace session_test;
using dorvex::crypto::SecureBuffer;
using dorvex::test::DiskCrash;
using dorvex::test::Pilot;
using dorvex::vault::StorageConfig;
using dorvex::vault::VaultContainer;

namespace {

// Drives the pending vault relocation and deletion from both ends: the configure dialog, found by
// object names and driven through its widgets, and the start-up calls that carry the requests out,
// called directly or through whole program starts by Pilot. PendingTest rebuilds the fixture's
// managers from the data folder after each start, and freshInstall gives each table row its own
// fresh data folder holding a bound vault with kKept. Step hooks on AtomicFile and SecureErase
// refuse chosen renames, writes or creates, or log every step, and DiskCrash stops the disk at a
// numbered durable step. After each start the tests check which path storage.dat names, the
// attempt counters and the files left beside the vault.
const QString kKept = QStringLiteral("kept.txt");

// Opens File > Configure in a running session and runs `use` on the dialog, then closes it.
void inConfigureDialog(MainWindow* window, const std::function<void(ConfigureDialog*)>& use)
{
    dorvex::test::whenShown<ConfigureDialog>([use](ConfigureDialog* dialog) {
        use(dialog);
        dialog->reject();
    });
    window->findChild<QAction*>(QStringLiteral("configureAction"))->trigger();
}

// Looks the label up by its object name and returns whatever text it holds at that moment.
QString statusOf(ConfigureDialog* dialog, const char* label)
{
    return dialog->findChild<QLabel*>(QString::fromLatin1(label))->text();
}

// Sets the location fields and applies them; the status text.
QString applyLocation(ConfigureDialog* dialog, const QString& folder, const QString& name)
{
    dialog->findChild<QLineEdit*>(QStringLiteral("locationDirectoryEdit"))->setText(folder);
    dialog->findChild<QLineEdit*>(QStringLiteral("locationFileNameEdit"))->setText(name);
    dialog->findChild<QPushButton*>(QStringLiteral("applyLocationButton"))->click();
    return statusOf(dialog, "locationStatusLabel");
}

// Runs `run`, answering whatever message it shows as a user would (a process about to crash
// still shows its boxes).
void answeringMessages(const std::function<void()>& run)
{
    // Polls every 5 ms for a modal message box and closes it with Ok. A box's own event loop keeps
    // this timer firing while the box waits. The timer lives on the stack, so polling stops when
    // `run` returns.
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->done(QMessageBox::Ok);
    });
    timer.start();
    run();
}

// The folder seen at a second place while it lives (root only; active() is false elsewhere).
class BindMount {
public:
    // The mount is tried only when the effective user is root. A failed or skipped mount leaves
    // mounted_ false, and path() still names the empty scratch folder.
    explicit BindMount(const QString& folder) : path_(dorvex::test::makeScratchDir())
    {
        mounted_ = ::geteuid() == 0
                && ::mount(QFile::encodeName(folder).constData(), QFile::encodeName(path_).constData(), nullptr,
                           MS_BIND, nullptr) == 0;
    }
    // Tries a plain unmount first; if that fails (for example, while something still uses the
    // mount) it falls back to a lazy detach, so the mount never outlives the object.
    ~BindMount()
    {
        if (mounted_ && ::umount(QFile::encodeName(path_).constData()) != 0)
            ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
    }
    // Not copyable, so only one object ever owns the mount and unmounts it.
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    [[nodiscard]] bool active() const { return mounted_; }
    [[nodiscard]] const QString& path() const { return path_; }

private:
    QString path_;
    bool mounted_ = false;
};

// Every name the vault's own machinery may leave beside it.
QStringList leftoversBeside(const QString& vault)
{
    // Checks the three sidecar names the vault code derives from a vault path (lock, creating and
    // erasing), so an empty list means none of them exists.
    QStringList found;
    for (const QString& path : {dorvex::vault::lockPathFor(vault), dorvex::vault::creatingPathFor(vault),
                                dorvex::vault::erasingPathFor(vault)})
        if (QFileInfo::exists(path))
            found << path;
    return found;
}

// Adds to the session fixture the machine identity the whole starts use, and helpers that schedule
// a move and check where the next start opens the vault.
class PendingTest : public SessionTest {
protected:
    // The managers again, after a whole program start moved storage.dat's binding. The whole
    // starts use this machine's real identity, so the fixture does too.
    void reload()
    {
        // The order matters: the storage config is opened with the guard's highest known
        // generation, so the guard has to be rebuilt first, and both need the machine id read back
        // from the file the starts use.
        machineId = dorvex::app::MachineId(dataDir + QStringLiteral("/machine_id.txt")).get();
        guard = std::make_unique<dorvex::vault::VaultRollbackGuard>(dataDir + QStringLiteral("/vault_generation.dat"));
        storage = std::make_unique<StorageConfig>(dataDir + QStringLiteral("/storage.dat"), machineId,
                                                  guard->highestKnownGeneration());
        ASSERT_FALSE(storage->isCorrupted());
    }

    // A fresh data folder after a first start: an account and a bound vault holding kept.txt.
    void freshInstall()
    {
        // Tearing the fixture down and setting it up again gives each table row its own empty data
        // folder, so rows never share a vault or a storage.dat.
        TearDown();
        SetUp();
        Pilot first(kPassword);
        // Runs inside the first start's window: it imports kKept from a scratch file and calls the
        // window's rollback-guard timeout handler directly instead of waiting for its timer.
        first.inWindow = [](MainWindow* window) {
            const QString source = dorvex::test::makeScratchDir() + QLatin1Char('/') + kKept;
            writeFile(source, "kept across the move");
            ASSERT_TRUE(window->container()->importFile(source, kKept));
            window->onRollbackGuardAdvanceTimeout();
        };
        ASSERT_EQ(first.start(dataDir), 0);
        ASSERT_TRUE(first.windowHadVault);
        reload();
    }

    std::unique_ptr<VaultContainer> openVault(const SecureBuffer& key)
    {
        // Opens the vault at the path storage.dat currently names, with the fixture's own storage,
        // machine id and guard, and an empty string and null for the last two arguments.
        return dorvex::app::openOrCreateVault(*storage, vaultPath(), key, machineId, *guard, QString(), nullptr);
    }

    QString machineId;

    // Writes the same request the dialog records (the current vault path as the source, plus the
    // override folder and name) straight into storage.dat, with none of the dialog's checks, so
    // tests can schedule destinations the dialog would refuse.
    void scheduleMove(const QString& folder, const QString& name)
    {
        StorageConfig::ContainerConfig config = storage->containerConfig();
        config.pendingMigrateFromPath = vaultPath();
        config.overrideDirectory = folder;
        config.overrideFileName = name;
        ASSERT_TRUE(storage->setContainerConfig(config));
    }

    // A start that must sign in and show kept.txt from `where`, with no message on the way.
    void expectStartOpensAt(const QString& where, const char* context)
    {
        // Messages are compared as a list of titles and joined texts go into the failure output,
        // so an unexpected box shows what it said.
        Pilot start(kPassword);
        EXPECT_EQ(start.start(dataDir), 0) << context;
        EXPECT_TRUE(start.windowHadVault) << context;
        EXPECT_TRUE(start.names.contains(kKept)) << context;
        EXPECT_EQ(start.messages, QStringList()) << context << ": " << qPrintable(start.messageTexts.join('|'));
        reload();
        EXPECT_EQ(vaultPath(), where) << context;
        EXPECT_TRUE(storage->containerConfig().pendingMigrateFromPath.isEmpty()) << context;
    }
};

// ---------------------------------------------------------------------------------------------
// Relocation

TEST_F(PendingTest, MoveChosenInTheDialogIsMadeAtTheNextStartAndTheVaultOpensThere)
{
    // When the tmpfs cannot be mounted (not root), its row returns an empty folder and is skipped.
    dorvex::test::SmallTmpfs otherFileSystem(8192);
    struct Case {
        const char* name;
        std::function<QString()> folder;  // empty: skip the row
        // EXDEV is the error a rename across file systems gives, so refusing the rename with it
        // sends the move down its copy path without a second mount.
        bool renameRefused;               // the seam refuses the rename, as across volumes
    } const cases[] = {
        {"same file system: renamed", [] { return dorvex::test::makeScratchDir() + QStringLiteral("/new/deeper"); },
         false},
        {"rename refused: copied", [] { return dorvex::test::makeScratchDir() + QStringLiteral("/copied"); }, true},
        {"another file system: copied",
         [&otherFileSystem] {
             return otherFileSystem.active() ? otherFileSystem.path() + QStringLiteral("/vaults") : QString();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = c.folder();
        if (folder.isEmpty()) {
            std::printf("skipped \"%s\": needs root to mount a tmpfs\n", c.name);
            continue;
        }
        freshInstall();
        const QString oldPath = vaultPath();
        Pilot second(kPassword);
        QString status;
        // The second start only changes the location in the dialog; the check that the file has
        // not moved happens after that start has ended.
        second.inWindow = [&](MainWindow* window) {
            inConfigureDialog(window, [&](ConfigureDialog* d) { status = applyLocation(d, folder, QStringLiteral("moved.drvx")); });
        };
        ASSERT_EQ(second.start(dataDir), 0);
        EXPECT_EQ(status, QStringLiteral("Location updated. Restart Murravo to move the vault there."));
        // Nothing moves while the vault is open.
        EXPECT_TRUE(QFileInfo::exists(oldPath));

        bool renameTried = false;
        // The hook refuses only the first rename whose path ends in /moved.drvx and lets every
        // later step through, so the copy path that follows can finish with its own renames;
        // renameTried shows the refusal happened.
        if (c.renameRefused)
            dorvex::core::AtomicFile::setStepHook([&renameTried](dorvex::core::AtomicFile::Step step, const QString& path, int) {
                const bool refuse = step == dorvex::core::AtomicFile::Step::Rename && path.endsWith(QStringLiteral("/moved.drvx"))
                                    && !renameTried;
                renameTried = renameTried || refuse;
                if (refuse)
                    errno = EXDEV;
                // Returning false makes AtomicFile treat the step as failed with the errno set
                // here.
                return !refuse;
            });
        const QString newPath = folder + QStringLiteral("/moved.drvx");
        expectStartOpensAt(newPath, c.name);
        // The hook is cleared only after the start, so it covers the whole start-up move and is
        // gone before the next row's fresh install.
        dorvex::core::AtomicFile::setStepHook({});
        EXPECT_EQ(renameTried, c.renameRefused);
        EXPECT_FALSE(QFileInfo::exists(oldPath));
        EXPECT_EQ(leftoversBeside(oldPath), QStringList());
        EXPECT_EQ(leftoversBeside(newPath), QStringList());
        // The moved or copied file must not be readable by group or others, whichever path made
        // it.
        EXPECT_EQ(QFileInfo(newPath).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }
}

// Rows run in order in one open dialog, so each row's expected pending source depends on the rows
// before it: the two moves elsewhere both keep the original path as the source, and "back where it
// is" clears the request again.
TEST_F(PendingTest, LocationChoicesInTheDialog)
{
    // Each row is applied in one dialog after the previous ones, as a user would.
    freshInstall();
    const QString original = vaultPath();
    const QString elsewhere = dorvex::test::makeScratchDir();
    // The lockout file is read as Base64 only to compare whether it was empty before and after; a
    // dialog check must not create or empty it.
    const QString lockoutBefore = QString::fromLatin1(readFile(dataDir + QStringLiteral("/identity.dat.lockout")).toBase64());
    const QString linked = dorvex::test::makeScratchDir();
    // A hard link in another folder gives the vault file a second name, which the dialog has to
    // recognise as the same file and not as an occupied place.
    ASSERT_EQ(::link(QFile::encodeName(original).constData(),
                     QFile::encodeName(linked + QStringLiteral("/same.drvx")).constData()),
              0);
    struct Row {
        const char* name;
        QString folder, file;
        QString status;
        QString pendingFrom;  // the move recorded afterwards
    };
    const QString updated = QStringLiteral("Location updated. Restart Murravo to move the vault there.");
    const std::vector<Row> rows = {
        {"empty folder", QString(), QStringLiteral("vault.drvx"), QStringLiteral("Folder and file name cannot be empty."), QString()},
        {"network path", QStringLiteral("//server/share"), QStringLiteral("vault.drvx"),
         QStringLiteral("Folder must be a local path (not a network path) with no \"..\" segments."), QString()},
        {"dot-dot name", elsewhere, QStringLiteral(".."),
         QStringLiteral("File name must not contain \"/\" or \"\\\", and cannot be \".\" or \"..\"."), QString()},
        {"slash in name", elsewhere, QStringLiteral("a/b.drvx"),
         QStringLiteral("File name must not contain \"/\" or \"\\\", and cannot be \".\" or \"..\"."), QString()},
        {"an own file of the data folder", dataDir, QStringLiteral("identity.dat.lockout"),
         QStringLiteral("In Murravo's data folder the file name must end in \".drvx\"."), QString()},
        {"the journal's name", dataDir + QStringLiteral("/"), QStringLiteral("identity.dat.transition"),
         QStringLiteral("In Murravo's data folder the file name must end in \".drvx\"."), QString()},
        {"where it already is", dataDir, QStringLiteral("vault.drvx"), QStringLiteral("No change."), QString()},
        // Another name of the same file: the move could only count it as occupied.
        {"a hard link to the vault", linked, QStringLiteral("same.drvx"),
         QStringLiteral("That is the vault file itself under another name. Choose a new location."), QString()},
        {"elsewhere", elsewhere, QStringLiteral("v.drvx"), updated, original},
        // The vault has not moved yet: a second choice keeps the place it really is.
        {"elsewhere again before a restart", elsewhere + QStringLiteral("/later"), QStringLiteral("v2.drvx"), updated, original},
        {"back where it is", dataDir, QStringLiteral("vault.drvx"), QStringLiteral("No change."), QString()},
    };
    Pilot session(kPassword);
    // Mismatches are collected inside the dialog and checked after the start, so one run reports
    // every failing row and not just the first.
    QStringList failures;
    session.inWindow = [&](MainWindow* window) {
        inConfigureDialog(window, [&](ConfigureDialog* d) {
            for (const Row& row : rows) {
                const QString status = applyLocation(d, row.folder, row.file);
                const QString pending = storage->containerConfig().pendingMigrateFromPath;
                if (status != row.status || pending != row.pendingFrom)
                    failures << QStringLiteral("%1: \"%2\", pending \"%3\"").arg(QString::fromLatin1(row.name), status, pending);
            }
        });
    };
    // The dialog writes storage.dat under the session's binding; the fixture reads it after.
    ASSERT_EQ(session.start(dataDir), 0);
    EXPECT_EQ(failures, QStringList()) << qPrintable(failures.join(QLatin1Char('\n')));
    // Reloading after the start reads the storage.dat the dialog wrote. Because the last row went
    // back to the vault's own place, both overrides must have been cleared, not left at an earlier
    // row's choice.
    reload();
    const StorageConfig::ContainerConfig config = storage->containerConfig();
    EXPECT_TRUE(config.overrideDirectory.isEmpty());
    EXPECT_TRUE(config.overrideFileName.isEmpty());
    EXPECT_EQ(QString::fromLatin1(readFile(dataDir + QStringLiteral("/identity.dat.lockout")).toBase64()).isEmpty(),
              lockoutBefore.isEmpty());
}

// A file that is not the vault already sits at the destination. Passes 1 to 4 only count the
// attempt and keep the source, the fifth reports and gives up, and the stranger's file is never
// touched.
TEST_F(PendingTest, AnOccupiedDestinationIsCountedFourTimesThenTheMoveIsGivenUpAndTheOldPlaceKept)
{
    freshInstall();
    const QString original = vaultPath();
    const QString folder = dorvex::test::makeScratchDir();
    writeFile(folder + QStringLiteral("/v.drvx"), "somebody else's file");
    scheduleMove(folder, QStringLiteral("v.drvx"));
    for (int pass = 1; pass <= 4; ++pass) {
        // Called directly with the fixture's storage, so each pass's counter can be read back
        // right away.
        dorvex::app::applyPendingContainerMigration(*storage, dataDir);
        EXPECT_EQ(storage->containerConfig().pendingMigrateAttempts, pass);
        EXPECT_EQ(storage->containerConfig().pendingMigrateFromPath, original);
    }
    // The message box is armed before the fifth pass, because the giving-up pass shows it from
    // inside the call.
    auto seen = answerNextMessage(QMessageBox::Ok);
    dorvex::app::applyPendingContainerMigration(*storage, dataDir);
    EXPECT_TRUE(seen->shown);
    EXPECT_EQ(seen->title, QStringLiteral("Vault Relocation Failed"));
    EXPECT_EQ(seen->text, QStringLiteral("Murravo could not move the vault to its new location after 5 attempts (the "
                                         "destination already has a file at that path). It has been left at its "
                                         "original location; please move it manually or try changing the location "
                                         "again in Configure."));
    EXPECT_EQ(readFile(folder + QStringLiteral("/v.drvx")), QByteArray("somebody else's file"));
    // Giving up names the old place again, so the next start opens the vault there.
    EXPECT_EQ(storage->containerConfig().pendingMigrateAttempts, 0);
    expectStartOpensAt(original, "after giving up");
}

TEST_F(PendingTest, RefusedDestinationsAreCountedAndLeaveEverythingInPlace)
{
    struct Case {
        const char* name;
        // Prepares the destination; returns folder and file name of the new location.
        std::function<std::pair<QString, QString>(PendingTest&)> arrange;
        QString reason;
    };
    // Declared outside the table so the lambdas that create them can capture them by reference and
    // the lock or mount outlives `arrange`; the loop releases them itself.
    std::unique_ptr<QLockFile> held;
    std::unique_ptr<BindMount> bound;
    const Case cases[] = {
        // The vault itself under another name: taken for a finished copy, the old name's erase
        // would overwrite the only copy.
        {"a hard link to the vault outside the data folder",
         [](PendingTest& t) {
             const QString folder = dorvex::test::makeScratchDir();
             EXPECT_EQ(::link(QFile::encodeName(t.vaultPath()).constData(),
                              QFile::encodeName(folder + QStringLiteral("/v.drvx")).constData()),
                       0);
             return std::make_pair(folder, QStringLiteral("v.drvx"));
         },
         QStringLiteral("the destination already has a file at that path")},
        {"the vault itself through a bind mount of its folder",
         [&bound](PendingTest& t) {
             // The bind mount shows the data folder itself at a second path, so the destination is
             // the very vault file reached another way.
             bound = std::make_unique<BindMount>(t.dataDir);
             return std::make_pair(bound->active() ? bound->path() : QString(), QStringLiteral("vault.drvx"));
         },
         QStringLiteral("the destination already has a file at that path")},
        {"a folder behind a symbolic link",
         [](PendingTest&) {
             const QString real = dorvex::test::makeScratchDir();
             const QString link = dorvex::test::makeScratchDir() + QStringLiteral("/link");
             // The destination folder lies under a symbolic link and does not exist yet; the move
             // must refuse to create or resolve it through the link.
             EXPECT_TRUE(QFile::link(real, link));
             return std::make_pair(link + QStringLiteral("/sub"), QStringLiteral("v.drvx"));
         },
         QStringLiteral("the destination folder could not be verified")},
        // Written straight into storage.dat, as the dialog refuses it: the vault would take the
        // journal's name, and the next key change would replace it.
        {"an own name in the data folder",
         [](PendingTest& t) { return std::make_pair(t.dataDir, QStringLiteral("identity.dat.transition")); },
         QStringLiteral("the destination folder could not be verified")},
        {"the vault held open by another opener",
         [&held](PendingTest& t) {
             // Holding the vault's own lock file, as another opener would, must make the move fail
             // instead of moving a vault in use.
             held = std::make_unique<QLockFile>(dorvex::vault::lockPathFor(t.vaultPath()));
             EXPECT_TRUE(held->tryLock(0));
             return std::make_pair(dorvex::test::makeScratchDir(), QStringLiteral("v.drvx"));
         },
         QStringLiteral("the move itself failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshInstall();
        const QString original = vaultPath();
        const QByteArray vaultBytes = readFile(original);
        // Called after freshInstall, so `arrange` sees this row's vault path and data folder.
        const auto [folder, name] = c.arrange(*this);
        if (folder.isEmpty()) {
            std::printf("skipped \"%s\": needs root to mount\n", c.name);
            continue;
        }
        const QString destination = folder + QLatin1Char('/') + name;
        // Recorded before the move, because the hard link and bind mount rows start with something
        // at the destination, and the check afterwards is that the move changed nothing there.
        const bool occupied = QFileInfo::exists(destination);
        scheduleMove(folder, name);
        dorvex::app::applyPendingContainerMigration(*storage, dataDir);
        EXPECT_EQ(storage->containerConfig().pendingMigrateAttempts, 1);
        EXPECT_EQ(storage->containerConfig().pendingMigrateFromPath, original);
        EXPECT_EQ(readFile(original), vaultBytes);
        EXPECT_EQ(QFileInfo::exists(destination), occupied);
        // The lock must be released before checking leftovers, since the lock path is one of the
        // names leftoversBeside looks for.
        held.reset();
        EXPECT_EQ(leftoversBeside(original), QStringList());
        // The fifth time gives the reason.
        StorageConfig::ContainerConfig config = storage->containerConfig();
        // Setting the counter to 4 makes the next pass the fifth, which reports; the held-lock row
        // takes the lock again first, so that pass fails for the same reason.
        config.pendingMigrateAttempts = 4;
        if (QString(c.name).contains(QStringLiteral("held"))) {
            held = std::make_unique<QLockFile>(dorvex::vault::lockPathFor(original));
            ASSERT_TRUE(held->tryLock(0));
        }
        ASSERT_TRUE(storage->setContainerConfig(config));
        auto seen = answerNextMessage(QMessageBox::Ok);
        dorvex::app::applyPendingContainerMigration(*storage, dataDir);
        held.reset();
        // Only the part of the text in parentheses differs between rows, so matching it checks
        // that each refusal is reported with its own reason.
        EXPECT_TRUE(seen->text.contains(QStringLiteral("after 5 attempts (") + c.reason + QStringLiteral(")")))
            << qPrintable(seen->text);
        EXPECT_EQ(vaultPath(), original);
        EXPECT_EQ(readFile(original), vaultBytes);
        // Resetting unmounts the bind mount before the next row's fresh install tears down the
        // data folder it shows.
        bound.reset();
    }
}

TEST_F(PendingTest, AFailedCopyLeavesNothingAtTheDestinationAndIsNotTakenForAnOccupiedOne)
{
    // A tmpfs too small for the vault makes a real copy to another file system run out of space;
    // without root this row is skipped.
    dorvex::test::SmallTmpfs full(512);  // smaller than the vault
    struct Case {
        const char* name;
        QString folder;         // empty: skip
        bool failSecondWrite;   // the seam fails a write of the copy
    } const cases[] = {
        {"a write of the copy fails", dorvex::test::makeScratchDir(), true},
        {"the other file system is full", full.active() ? full.path() : QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder.isEmpty()) {
            std::printf("skipped \"%s\": needs root to mount a tmpfs\n", c.name);
            continue;
        }
        freshInstall();
        const QString original = vaultPath();
        const QString destination = c.folder + QStringLiteral("/v.drvx");
        scheduleMove(c.folder, QStringLiteral("v.drvx"));
        int writes = 0;
        // The hook acts only on paths that begin with the destination, which also covers its
        // sidecar names.
        dorvex::core::AtomicFile::setStepHook([&](dorvex::core::AtomicFile::Step step, const QString& path, int) {
            using Step = dorvex::core::AtomicFile::Step;
            if (!path.startsWith(destination))
                return true;
            // The rename onto the destination itself is refused with EXDEV while no write has been
            // counted, so the move falls back to copying; renames of the .creating file are let
            // through.
            if (step == Step::Rename && !path.endsWith(QStringLiteral(".creating")) && writes == 0) {
                errno = EXDEV;
                return false;  // across volumes, as far as the move can tell
            }
            // With failSecondWrite, the second write to a destination path fails and every other
            // write passes, because writes only counts up for write steps in that row.
            return !(c.failSecondWrite && step == Step::Write && ++writes == 2);
        });
        dorvex::app::applyPendingContainerMigration(*storage, dataDir);
        dorvex::core::AtomicFile::setStepHook({});
        EXPECT_EQ(storage->containerConfig().pendingMigrateAttempts, 1);
        EXPECT_FALSE(QFileInfo::exists(destination));
        EXPECT_EQ(leftoversBeside(destination), QStringList());
        EXPECT_TRUE(VaultContainer::looksLikeContainer(original));
        // A failed copy must leave no partial file to count as occupied: a second pass with no
        // hook then finishes the move, clears the request and leaves a real container at the
        // destination.
        if (c.failSecondWrite) {
            // Nothing is left that the next pass would count as an occupied destination.
            dorvex::app::applyPendingContainerMigration(*storage, dataDir);
            EXPECT_TRUE(storage->containerConfig().pendingMigrateFromPath.isEmpty());
            EXPECT_TRUE(VaultContainer::looksLikeContainer(destination));
        }
    }
}

// What the steps of a move touched, in order: "sync", "sync folder" and "rename" with their
// paths, and "erase" for each step of a secure erase.
QStringList g_moveSteps;

// Refusing the first rename onto the destination forces the copy path. For the corrupt rows one
// bit of the copy is flipped just before its sync, which the move must catch by comparing the copy
// with the vault before it erases anything.
TEST_F(PendingTest, ACopyIsComparedWithTheVaultAndMadeDurableBeforeTheVaultIsErased)
{
    struct Case {
        const char* name;
        // For example, a 1000-byte vault gives byte 500 for "in the middle" and byte 999 for "the
        // last byte".
        std::function<qint64(qint64 size)> corruptAt;  // a byte of the copy changed after it is written; -1: none
    } const cases[] = {
        {"an exact copy", [](qint64) { return qint64{-1}; }},
        {"a byte in the middle differs", [](qint64 size) { return size / 2; }},
        {"the last byte differs", [](qint64 size) { return size - 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshInstall();
        const QString original = vaultPath();
        const QByteArray vaultBytes = readFile(original);
        const QString folder = dorvex::test::makeScratchDir();
        const QString destination = folder + QStringLiteral("/v.drvx");
        scheduleMove(folder, QStringLiteral("v.drvx"));
        const qint64 corruptAt = c.corruptAt(vaultBytes.size());
        bool renameRefused = false;
        bool corrupted = false;
        g_moveSteps.clear();
        using Step = dorvex::core::AtomicFile::Step;
        dorvex::core::AtomicFile::setStepHook([&](Step step, const QString& path, int fd) {
            if (step == Step::Rename && path == destination && !renameRefused) {
                renameRefused = true;
                errno = EXDEV;  // across volumes, as far as the move can tell
                return false;
            }
            // The byte is changed through the file descriptor the hook is given, once, on the
            // first sync of the .creating copy, so the data already written differs from the vault
            // before it reaches the disk.
            if (step == Step::Sync && corruptAt >= 0 && !corrupted && path == dorvex::vault::creatingPathFor(destination)) {
                corrupted = true;
                unsigned char byte = 0;
                EXPECT_EQ(::pread(fd, &byte, 1, corruptAt), 1);
                // Flipping the lowest bit always gives a different byte, whatever the old value
                // was.
                byte ^= 0x01;
                EXPECT_EQ(::pwrite(fd, &byte, 1, corruptAt), 1);
            }
            // Indexed by the Step enumerator's value, so this list must follow the enumeration's
            // order.
            const char* kinds[] = {"create", "write", "sync", "close", "rename", "sync folder", "open", "read", "remove"};
            g_moveSteps << QString::fromLatin1(kinds[static_cast<int>(step)]) + QLatin1Char(' ') + path;
            return true;
        });
        // The erase hook takes a lambda without captures, which is why the step log is a global.
        dorvex::core::SecureErase::stepHook = [](dorvex::core::SecureErase::Step) {
            g_moveSteps << QStringLiteral("erase");
            return true;
        };
        dorvex::app::applyPendingContainerMigration(*storage, dataDir);
        dorvex::core::AtomicFile::setStepHook({});
        dorvex::core::SecureErase::stepHook = nullptr;
        ASSERT_TRUE(renameRefused);
        EXPECT_EQ(corrupted, corruptAt >= 0);
        EXPECT_EQ(leftoversBeside(original), QStringList());
        EXPECT_EQ(leftoversBeside(destination), QStringList());
        if (corruptAt >= 0) {
            // The vault stays whole where it was; the differing copy is gone and counted.
            EXPECT_EQ(readFile(original), vaultBytes);
            EXPECT_FALSE(QFileInfo::exists(destination));
            EXPECT_EQ(storage->containerConfig().pendingMigrateAttempts, 1);
            EXPECT_EQ(storage->containerConfig().pendingMigrateFromPath, original);
            continue;
        }
        EXPECT_EQ(readFile(destination), vaultBytes);
        EXPECT_FALSE(QFileInfo::exists(original));
        EXPECT_TRUE(storage->containerConfig().pendingMigrateFromPath.isEmpty());
        // The copy and its folder entry are on the disk before anything of the vault is touched.
        const auto firstIndex = [](const QString& step) { return g_moveSteps.indexOf(step); };
        // The first sign the vault itself is touched is its rename to the erasing name.
        const qsizetype sourceTouched = firstIndex(QStringLiteral("rename ") + dorvex::vault::erasingPathFor(original));
        const qsizetype firstErase = firstIndex(QStringLiteral("erase"));
        // The last sync of the .creating file is taken, since the copy has to be durable in full,
        // not just after its first sync.
        const qsizetype copySynced = g_moveSteps.lastIndexOf(QStringLiteral("sync ") + dorvex::vault::creatingPathFor(destination));
        const qsizetype folderSynced = firstIndex(QStringLiteral("sync folder ") + destination);
        ASSERT_GE(sourceTouched, 0) << qPrintable(g_moveSteps.join('\n'));
        ASSERT_GE(firstErase, 0);
        ASSERT_GE(copySynced, 0) << qPrintable(g_moveSteps.join('\n'));
        ASSERT_GE(folderSynced, 0) << qPrintable(g_moveSteps.join('\n'));
        // The copy and its folder entry must both be synced before the vault is renamed for
        // erasing, and that rename comes before the first erase step, so a crash in between never
        // leaves the only whole copy half erased.
        EXPECT_LT(copySynced, sourceTouched);
        EXPECT_LT(folderSynced, sourceTouched);
        EXPECT_LT(sourceTouched, firstErase);
    }
}

TEST_F(PendingTest, AMissingOldFileDropsTheMoveSilently)
{
    freshInstall();
    const QString folder = dorvex::test::makeScratchDir();
    const QString moved = folder + QStringLiteral("/v.drvx");
    // The file is moved by hand to the chosen place, so the start finds no file at the recorded
    // source.
    ASSERT_TRUE(QFile::rename(vaultPath(), moved));  // moved by hand, as the setting asks
    scheduleMove(folder, QStringLiteral("v.drvx"));
    StorageConfig::ContainerConfig config = storage->containerConfig();
    // The source and an attempt count of 3 are set explicitly, so the reset counter afterwards
    // shows the request was dropped, not just skipped.
    config.pendingMigrateFromPath = dataDir + QStringLiteral("/vault.drvx");
    config.pendingMigrateAttempts = 3;
    ASSERT_TRUE(storage->setContainerConfig(config));
    expectStartOpensAt(moved, "moved by hand");
    EXPECT_EQ(storage->containerConfig().pendingMigrateAttempts, 0);
}

TEST_F(PendingTest, ACrashAtEveryStepOfTheMoveLeavesOneVaultThatTheNextStartOpens)
{
    // Each crash step runs on a fresh install, and the tmpfs row gets a new folder name on each
    // run.
    dorvex::test::SmallTmpfs otherFileSystem(8192);
    struct Case {
        const char* name;
        std::function<QString()> folder;
        bool renameRefused;  // the seam refuses the first rename to the destination, as across volumes
    } const cases[] = {
        {"renamed", [] { return dorvex::test::makeScratchDir() + QStringLiteral("/to"); }, false},
        {"copied after the rename was refused", [] { return dorvex::test::makeScratchDir() + QStringLiteral("/to"); }, true},
        {"copied to another file system",
         [&otherFileSystem] {
             // A new UUID folder for each step, because earlier copies on the small tmpfs are
             // removed by their folder path.
             return otherFileSystem.active() ? otherFileSystem.path() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces)
                                             : QString();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calling folder() here only tests whether the row can run; the folder each step uses
        // comes from a second call.
        if (c.folder().isEmpty()) {
            std::printf("skipped \"%s\": needs root to mount a tmpfs\n", c.name);
            continue;
        }
        int crashes = 0;
        int copies = 0;
        QString previous;
        // Step counts up from 1 and each pass crashes the disk at that durable step, until a pass
        // finishes without DiskCrash ever injecting, which means every step of the move has been
        // crashed.
        for (int step = 1;; ++step) {
            freshInstall();
            const QString original = vaultPath();
            // The small file system holds one copy at a time.
            if (!previous.isEmpty())
                QDir(previous).removeRecursively();
            const QString folder = c.folder();
            previous = folder;
            scheduleMove(folder, QStringLiteral("v.drvx"));
            bool injected = false;
            {
                const QString destination = folder + QStringLiteral("/v.drvx");
                // Starting as already refused in the rows that do not want a refusal makes the
                // hook pass everything through there.
                bool renameRefused = !c.renameRefused;
                DiskCrash crash(step, [&](dorvex::core::AtomicFile::Step kind, const QString& path, int) {
                    if (renameRefused || kind != dorvex::core::AtomicFile::Step::Rename || path != destination)
                        return true;
                    renameRefused = true;
                    // Counts the refusals across all passes; the final check needs it to be
                    // non-zero exactly in the refused-rename row.
                    ++copies;
                    errno = EXDEV;
                    return false;
                });
                // Boxes are answered because the interrupted move may still report its failure
                // before the simulated crash ends it.
                answeringMessages([&] { dorvex::app::applyPendingContainerMigration(*storage, dataDir); });
                injected = DiskCrash::injected();
            }
            if (!injected)
                break;
            ++crashes;
            SCOPED_TRACE(DiskCrash::firstFailed().toStdString());
            // Whichever place the configuration names after the crash, the vault is there.
            const QString at = QFileInfo::exists(original) ? original : folder + QStringLiteral("/v.drvx");
            Pilot next(kPassword);
            EXPECT_EQ(next.start(dataDir), 0) << "crash at step " << step;
            EXPECT_TRUE(next.names.contains(kKept)) << "crash at step " << step;
            EXPECT_EQ(next.messages, QStringList()) << "crash at step " << step;
            reload();
            EXPECT_TRUE(QFileInfo::exists(storage->currentContainerPath(dataDir))) << "crash at step " << step << " " << qPrintable(at);
            // A crash must never leave both the old file and the new one, since only one of them
            // can be the live vault.
            EXPECT_EQ(QFileInfo::exists(original) && QFileInfo::exists(folder + QStringLiteral("/v.drvx")), false)
                << "two copies after a crash at step " << step;
            // Stops at the first failing step, so one failure does not repeat for every later
            // step.
            if (HasFailure())
                break;
        }
        // More than two injected crashes shows the move went through several durable steps, not
        // just one.
        EXPECT_GT(crashes, 2) << "the move met too few durable steps to prove anything";
        EXPECT_EQ(copies > 0, c.renameRefused);
    }
}

// ---------------------------------------------------------------------------------------------
// Deletion

class DeletionTest : public PendingTest {
protected:
    // The sixteen files a deletion removes, each made to exist.
    void fillEveryDeletedFile()
    {
        // Names from the two lists are appended straight to dataDir. A file that already exists
        // keeps its content, so the test only adds the missing ones.
        for (const QString& name : dorvex::app::deletedJournalFiles() + dorvex::app::deletedAccountFiles())
            if (!QFileInfo::exists(dataDir + name))
                writeFile(dataDir + name, "leftover " + name.toUtf8());
    }

    // What a deletion must keep: everything but the vault and the sixteen files.
    QMap<QString, QByteArray> keptFiles(const QString& vault) const
    {
        // Snapshots the whole data folder now, before the deletion, so the result can later be
        // compared byte for byte.
        QMap<QString, QByteArray> files = snapshot(dataDir);
        files.remove(vault);
        for (const QString& name : dorvex::app::deletedJournalFiles() + dorvex::app::deletedAccountFiles())
            files.remove(dataDir + name);
        return files;
    }

    // Checks both the files and the records: the vault, its sidecars and every listed file are
    // gone, and the request, its attempt count and the vault binding are all cleared.
    void expectDeleted(const QString& vault, const char* context)
    {
        EXPECT_FALSE(QFileInfo::exists(vault)) << context;
        EXPECT_EQ(leftoversBeside(vault), QStringList()) << context;
        for (const QString& name : dorvex::app::deletedJournalFiles() + dorvex::app::deletedAccountFiles())
            EXPECT_FALSE(QFileInfo::exists(dataDir + name)) << context << ": " << qPrintable(name);
        EXPECT_TRUE(storage->pendingDeletePath().isEmpty()) << context;
        EXPECT_EQ(storage->pendingDeleteAttempts(), 0) << context;
        EXPECT_FALSE(storage->boundVaultIdRecorded()) << context;
        EXPECT_TRUE(storage->boundVaultId().isEmpty()) << context;
    }

    // A start after the deletion: the first-run wizard and a new vault that opens, then a
    // sign-in to it; no refusal on the way.
    void expectCleanFirstRun(const char* context)
    {
        // The first start must show the wizard and open a new, empty vault; the second must sign
        // into it with no wizard, which shows the first run really finished.
        Pilot first(kPassword);
        EXPECT_EQ(first.start(dataDir), 0) << context;
        EXPECT_TRUE(first.wizardShown) << context;
        EXPECT_TRUE(first.windowHadVault) << context;
        EXPECT_EQ(first.names, QStringList()) << context;
        EXPECT_EQ(first.messages, QStringList()) << context << ": " << qPrintable(first.messageTexts.join('|'));
        Pilot again(kPassword);
        EXPECT_EQ(again.start(dataDir), 0) << context;
        EXPECT_FALSE(again.wizardShown) << context;
        EXPECT_TRUE(again.windowHadVault) << context;
        EXPECT_EQ(again.messages, QStringList()) << context;
    }
};

TEST_F(DeletionTest, DeleteInTheDialogThenTheNextStartErasesExactlyItsFilesAfterThePassword)
{
    freshInstall();
    const QString vault = vaultPath();
    QString scheduled;
    bool buttonLeftEnabled = true;
    Pilot session(kPassword);
    // Password and confirmation answers are armed before the delete button is clicked, because
    // both are asked while the click is handled.
    session.inWindow = [&](MainWindow* window) {
        inConfigureDialog(window, [&](ConfigureDialog* d) {
            dorvex::test::whenShown<QInputDialog>([](QInputDialog* input) {
                input->setTextValue(kPassword);
                input->accept();
            });
            auto confirm = answerNextMessage(QMessageBox::Yes);
            d->findChild<QPushButton*>(QStringLiteral("deleteVaultButton"))->click();
            scheduled = statusOf(d, "deleteVaultStatusLabel");
            // A disabled button after scheduling keeps a second deletion from being scheduled in
            // the same dialog.
            buttonLeftEnabled = d->findChild<QPushButton*>(QStringLiteral("deleteVaultButton"))->isEnabled();
        });
    };
    ASSERT_EQ(session.start(dataDir), 0);
    EXPECT_EQ(scheduled, QStringLiteral("The vault will be permanently deleted the next time you start Murravo. "
                                        "Restart now to complete this."));
    EXPECT_FALSE(buttonLeftEnabled);
    reload();
    ASSERT_EQ(storage->pendingDeletePath(), vault);
    // Filled after the dialog's start ended, together with a file of the user's own, so the
    // comparison shows the deletion removes every listed file and nothing else.
    fillEveryDeletedFile();
    writeFile(dataDir + QStringLiteral("/notes.txt"), "the user's own file");
    const auto kept = keptFiles(vault);

    // The start asks for the password, deletes, and offers a new account, which is declined.
    Pilot next(kPassword);
    // With signIn false the account offered after the deletion is declined, which the wizard check
    // then confirms.
    next.signIn = false;
    EXPECT_EQ(next.start(dataDir), 0);
    EXPECT_EQ(next.prompts, QStringList{QStringLiteral("A vault deletion is pending. Type your master password to "
                                                       "complete it now, or Cancel to be asked again next time you "
                                                       "start Murravo.")});
    EXPECT_TRUE(next.wizardShown);
    reload();
    expectDeleted(vault, "after the deletion");
    auto remaining = snapshot(dataDir);
    // storage.dat is rewritten by the deletion, so it is left out of both sides.
    remaining.remove(dataDir + QStringLiteral("/storage.dat"));  // rewritten: request and binding cleared
    auto expected = kept;
    expected.remove(dataDir + QStringLiteral("/storage.dat"));
    // Comparing the keys first gives a shorter failure when a file was removed or added, before
    // the full comparison of contents.
    EXPECT_EQ(remaining.keys(), expected.keys());
    EXPECT_EQ(remaining, expected);
    expectCleanFirstRun("after the deletion");
}

TEST_F(DeletionTest, TheDialogSchedulesBeforeItRotatesAndWithdrawsWhenRotatingFails)
{
    // Rows: which write fails while the dialog deletes. The identity and the schedule must agree
    // afterwards: either both changed, or neither.
    struct Case {
        const char* name;
        std::function<bool(const QString& path)> failWritesTo;
        QString status;
        bool scheduled;
    } const cases[] = {
        {"scheduling fails", [](const QString& path) { return path.endsWith(QStringLiteral("/storage.dat")); },
         QStringLiteral("Could not schedule the deletion. Please try again."), false},
        {"rotating fails", [](const QString& path) { return path.endsWith(QStringLiteral("/identity.dat")); },
         QStringLiteral("Could not rotate the vault key. Vault not deleted."), false},
        {"nothing fails", [](const QString&) { return false; },
         QStringLiteral("The vault will be permanently deleted the next time you start Murravo. Restart now to "
                        "complete this."),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshInstall();
        // The key from a real sign-in, used below to tell whether the dialog rotated the account's
        // key.
        const SecureBuffer oldKey = *auth->login(kPassword.toStdString(), true, storage->boundVaultId(), nullptr, nullptr);
        auto container = openVault(oldKey);
        ASSERT_NE(container, nullptr);
        QString status;
        {
            // The dialog is built directly with the fixture's managers and destroyed at the end of
            // the block, so its writes are finished before storage.dat and the account are
            // checked.
            ConfigureDialog dialog(oldKey, QStringLiteral("alice"), *auth, *twoFactor, *storage, *idleLock, *guard,
                                   container.get());
            dorvex::test::whenShown<QInputDialog>([](QInputDialog* input) {
                input->setTextValue(kPassword);
                input->accept();
            });
            auto confirm = answerNextMessage(QMessageBox::Yes);
            // A failing row refuses the Create step of any atomic write to its file, so that write
            // fails from the start.
            dorvex::core::AtomicFile::setStepHook([&c](dorvex::core::AtomicFile::Step step, const QString& path, int) {
                return step != dorvex::core::AtomicFile::Step::Create || !c.failWritesTo(path);
            });
            dialog.onDeleteVaultClicked();
            dorvex::core::AtomicFile::setStepHook({});
            // Cancel being the default button means pressing Enter at the confirmation never
            // deletes.
            EXPECT_TRUE(confirm->cancelWasDefault);
            status = statusOf(&dialog, "deleteVaultStatusLabel");
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(!storage->pendingDeletePath().isEmpty(), c.scheduled);
        // Signing in again with the vault's id gives the key the account now holds; it equals the
        // old one exactly when no deletion was scheduled.
        const auto key = auth->login(kPassword.toStdString(), true, container->vaultId(), nullptr, nullptr);
        ASSERT_TRUE(key);
        // Rotated exactly when scheduled: the old key no longer comes out of the account.
        EXPECT_EQ(!key->equals(oldKey), c.scheduled);
    }
}

TEST_F(DeletionTest, CancelOrAWrongPasswordAtTheStartChangesNothingAndAsksAgain)
{
    struct Case {
        const char* name;
        bool answer;
        QString password;
    } const cases[] = {
        {"cancelled", false, kPassword},
        {"wrong password", true, QStringLiteral("Wrong-Pass-99!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshInstall();
        ASSERT_TRUE(storage->setPendingDeletePath(vaultPath()));
        const auto before = snapshot(dataDir);
        Pilot start(c.password);
        // With answerPrompts false the password prompt is cancelled; the wrong-password row
        // answers it with a password that does not match.
        start.answerPrompts = c.answer;
        start.signIn = false;
        EXPECT_EQ(start.start(dataDir), 0);
        EXPECT_EQ(start.prompts.size(), 1);
        // After the prompt the normal sign-in still appears, so the start goes on with the
        // deletion still pending.
        EXPECT_TRUE(start.loginShown);
        EXPECT_EQ(start.messages, QStringList());
        auto after = snapshot(dataDir);
        const QString lockout = dataDir + QStringLiteral("/identity.dat.lockout");
        // A wrong password is charged like a failed sign-in; nothing else changes.
        EXPECT_EQ(after.value(lockout) != before.value(lockout), c.answer);
        after.remove(lockout);
        // Apart from the lockout file, the data folder must be byte for byte what it was before
        // the start.
        auto expected = before;
        expected.remove(lockout);
        EXPECT_EQ(after, expected);
        // A second start asks once more, which shows the request survived both answers.
        Pilot again(kPassword);
        again.answerPrompts = false;
        again.signIn = false;
        EXPECT_EQ(again.start(dataDir), 0);
        EXPECT_EQ(again.prompts.size(), 1);
    }
}

TEST_F(DeletionTest, AVaultAlreadyGoneStillEndsTheAccountWithoutAskingAgain)
{
    freshInstall();
    const QString vault = vaultPath();
    ASSERT_TRUE(storage->setPendingDeletePath(vault));
    ASSERT_TRUE(QFile::remove(vault));
    Pilot start(kPassword);
    start.signIn = false;
    EXPECT_EQ(start.start(dataDir), 0);
    // With the vault already gone there is nothing to confirm, so no password is asked and the
    // account still ends, shown by the wizard that follows.
    EXPECT_EQ(start.prompts, QStringList());
    EXPECT_EQ(start.messages, QStringList());
    EXPECT_TRUE(start.wizardShown);
    reload();
    expectDeleted(vault, "vault already gone");
}

TEST_F(DeletionTest, ARequestThatCouldNotBeClearedNeverErasesANewVaultMadeInItsPlace)
{
    struct Case {
        const char* name;
        bool bindingRecorded;  // a binding never recorded (its write failed at every start) offers no guard
    } const cases[] = {
        {"the vault binding recorded", true},
        {"no vault binding recorded", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshInstall();
        const QString vault = vaultPath();
        if (!c.bindingRecorded) {
            // Clearing the binding covers storage.dat with a pending request but no recorded vault
            // id.
            ASSERT_TRUE(storage->clearBoundVaultId());
        }
        ASSERT_TRUE(storage->setPendingDeletePath(vault));
        // Every write of storage.dat fails for the whole start: the vault and the account go, the
        // request stays, and whoever starts next would be asked to finish it.
        Pilot failing(kPassword);
        // Only creates of storage.dat fail, so the vault and the account files can still be
        // removed while the request cannot be cleared.
        dorvex::core::AtomicFile::setStepHook([](dorvex::core::AtomicFile::Step step, const QString& path, int) {
            return step != dorvex::core::AtomicFile::Step::Create || !path.endsWith(QStringLiteral("/storage.dat"));
        });
        // The start exits with 1 and shows neither the wizard nor the main window, so nothing new
        // is created while the request is still on record.
        EXPECT_EQ(failing.start(dataDir), 1);
        dorvex::core::AtomicFile::setStepHook({});
        EXPECT_FALSE(failing.wizardShown);
        EXPECT_FALSE(failing.windowShown);
        EXPECT_FALSE(QFileInfo::exists(vault));
        EXPECT_EQ(failing.messages, QStringList{QStringLiteral("Murravo - Vault Deletion Unfinished")})
            << qPrintable(failing.messageTexts.join('|'));
        reload();
        EXPECT_EQ(storage->pendingDeletePath(), vault);
        // Writable again: the deletion is finished without a password, then a first run.
        expectCleanFirstRun(c.name);
        reload();
        EXPECT_TRUE(storage->pendingDeletePath().isEmpty());
        // The vault at the old path is now the one the first run created; it must still exist
        // after the next start clears the request.
        EXPECT_TRUE(QFileInfo::exists(vault));
    }
}

TEST_F(DeletionTest, TheRecordKeepsStorageDatReadableAfterDeletingAVaultOfAHighGeneration)
{
    // A vault whose generation is far past the window a start looks ahead in.
    freshInstall();
    const QString vault = vaultPath();
    // Removing the vault, the generation file and storage.dat, then reloading, gives a clean state
    // in which the high-generation vault is the only one known.
    ASSERT_TRUE(QFile::remove(vault));
    ASSERT_TRUE(QFile::remove(dataDir + QStringLiteral("/vault_generation.dat")));
    ASSERT_TRUE(QFile::remove(dataDir + QStringLiteral("/storage.dat")));
    reload();
    dorvex::test::ImageLayout layout;
    layout.vaultId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    layout.machineId = machineId;
    // 5000 is the generation written into the built image; the asserts below check that the opened
    // container reports it and the guard has learned it.
    layout.generation = 5000;
    const std::vector<unsigned char> image = dorvex::test::buildVaultImage(layout, dorvex::test::fixtureKey());
    writeFile(vault, QByteArray(reinterpret_cast<const char*>(image.data()), static_cast<qsizetype>(image.size())));
    // Opened with the fixture key and an extra true argument, then the binding is recorded, so the
    // deletion acts on a bound vault the guard knows at generation 5000.
    auto container = dorvex::app::openOrCreateVault(*storage, vault, dorvex::test::fixtureKey(), machineId, *guard,
                                                     QString(), nullptr, true);
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->generationCounter(), 5000u);
    ASSERT_TRUE(storage->setBoundVaultId(container->vaultId()));
    container.reset();
    ASSERT_GE(guard->highestKnownGeneration(), 5000u);
    ASSERT_TRUE(storage->setPendingDeletePath(vault));

    Pilot start(kPassword);
    start.signIn = false;  // the first-run wizard is cancelled
    EXPECT_EQ(start.start(dataDir), 0);
    EXPECT_TRUE(start.wizardShown);
    // reload() asserts storage.dat is not corrupted, which is the check that the deletion's record
    // stays readable with the guard at this generation.
    reload();
    expectDeleted(vault, "high generation");
    expectCleanFirstRun("high generation");
}

// The key the account holds no longer opens the vault once a deletion is scheduled, so a
// deletion that gave up would leave a vault nobody can open and an account nothing can replace.
// It stays on record instead: each later failure says so again, and once the user has removed
// the file by hand, as the message asks, the next start finishes it.
TEST_F(DeletionTest, AnEraseThatKeepsFailingIsReportedFromTheFifthAttemptAndFinishedOnceTheFileIsGone)
{
    freshInstall();
    const QString vault = vaultPath();
    ASSERT_TRUE(storage->setPendingDeletePath(vault));
    // The erase hook refuses every Write step of a secure erase, so each pass fails without the
    // file being erased.
    dorvex::core::SecureErase::stepHook = [](dorvex::core::SecureErase::Step step) {
        return step != dorvex::core::SecureErase::Step::Write;
    };
    for (int pass = 1; pass <= 4; ++pass) {
        dorvex::app::applyPendingContainerDelete(*storage, dataDir);
        EXPECT_EQ(storage->pendingDeleteAttempts(), pass);
    }
    QString left;
    // Passes 5 and 6 both report, which shows the deletion stays on record and reports again after
    // the fifth failure instead of giving up.
    for (int pass = 5; pass <= 6; ++pass) {
        auto seen = answerNextMessage(QMessageBox::Ok);
        dorvex::app::applyPendingContainerDelete(*storage, dataDir);
        EXPECT_EQ(seen->title, QStringLiteral("Vault Deletion Failed")) << pass;
        EXPECT_TRUE(seen->text.startsWith(QStringLiteral("Murravo could not securely erase the vault at:\n"))) << pass;
        EXPECT_TRUE(seen->text.endsWith(QStringLiteral("\nafter 5 attempts. It has been left in place; please delete "
                                                       "it manually, or check that it isn't held open by another "
                                                       "program or read-only media.")))
            << pass;
        // The second line of the message is the path of the file left in place; the test removes
        // that file itself.
        left = seen->text.section(QLatin1Char('\n'), 1, 1);
        EXPECT_EQ(storage->pendingDeletePath(), vault) << pass;
        EXPECT_TRUE(auth->identityExists()) << pass;
    }
    dorvex::core::SecureErase::stepHook = nullptr;
    ASSERT_TRUE(QFileInfo::exists(left)) << qPrintable(left);
    ASSERT_TRUE(QFile::remove(left));
    // With the file gone, the confirming entry point finishes the deletion, and the checks below
    // show that no password answer was needed.
    dorvex::app::confirmAndApplyPendingContainerDelete(*auth, *storage, dataDir);
    expectDeleted(vault, "removed by hand");
    expectCleanFirstRun("removed by hand");
}

TEST_F(DeletionTest, ACrashAtEveryStepOfTheDeletionIsFinishedByTheNextStartThenAFirstRun)
{
    int crashes = 0;
    // As with the move, each pass crashes at one more durable step on a fresh install, until a
    // pass completes with no crash injected.
    for (int step = 1;; ++step) {
        freshInstall();
        const QString vault = vaultPath();
        fillEveryDeletedFile();
        ASSERT_TRUE(storage->setPendingDeletePath(vault));
        bool injected = false;
        {
            // DiskCrash is scoped to the deletion call, so the next start runs with a working
            // disk.
            DiskCrash crash(step);
            dorvex::app::applyPendingContainerDelete(*storage, dataDir);
            injected = DiskCrash::injected();
        }
        if (!injected)
            break;
        ++crashes;
        const std::string context = "crash at step " + std::to_string(step) + ", " + DiskCrash::firstFailed().toStdString();
        Pilot next(kPassword);
        next.signIn = false;
        EXPECT_EQ(next.start(dataDir), 0) << context;
        EXPECT_EQ(next.messages, QStringList()) << context << ": " << qPrintable(next.messageTexts.join('|'));
        EXPECT_TRUE(next.wizardShown) << context;
        reload();
        expectDeleted(vault, context.c_str());
        // Steps 1, 26, 51 and so on also run the full first run, since each one adds two whole
        // starts.
        if (step % 25 == 1)  // the whole first run, now and then: it costs two more starts
            expectCleanFirstRun(context.c_str());
        if (HasFailure())
            break;
    }
    // More than forty crash points shows the deletion touched the disk at many durable steps, so
    // the loop covered a real sequence.
    EXPECT_GT(crashes, 40) << "the deletion met too few durable steps to prove anything";
}

}  // namespace
