// The main window of one session: idle lock, sign-out, the wipe, rollback-record advance, its
// remembered geometry.
#include "SessionFixture.h"

#include "app/Platform.h"
#include "ui/FileViewerDialog.h"
#include "ui/IdleLockWarningDialog.h"
#include "ui/LoginDialog.h"
#include "ui/MainWindow.h"
#include "ui/VaultBrowserWidget.h"
#include "ui/WindowGeometry.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>

using namespace session_test;
using dorvex::crypto::SecureBuffer;
using dorvex::vault::StorageConfig;
using dorvex::vault::VaultContainer;

namespace {

// Counts how many times a session wipe has started, judged only by the wipe's own log line. It is
// reset in each SetUp and again wherever a test opens several windows.
std::atomic<int> g_wipeStarts{0};
// The handler that was installed before SetUp. It is called after counting, so log output still
// reaches it, and TearDown puts it back.
QtMessageHandler g_previousHandler = nullptr;

// Each message that begins with the wipe's starting text adds one. expectWiped demands exactly 1,
// so a second wipe of the same window shows up as 2.
void countingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QStringLiteral("MainWindow::wipeSessionSynchronously: starting at ")))
        ++g_wipeStarts;
    if (g_previousHandler != nullptr)
        g_previousHandler(type, context, message);
}

// An empty buffer returns false, so a key that was emptied instead of overwritten with zeros does
// not count as wiped.
bool allZero(const SecureBuffer& buffer)
{
    return !buffer.empty() && std::all_of(buffer.data(), buffer.data() + buffer.size(), [](unsigned char b) { return b == 0; });
}

class MainWindowTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // The account and vault are created before the counter is reset and the handler installed,
        // so nothing logged during setup is counted.
        passwordKey = createAccountAndVault();
        g_wipeStarts = 0;
        g_previousHandler = qInstallMessageHandler(countingHandler);
    }
    void TearDown() override
    {
        // The window is destroyed first, while the counting handler and the test's timing
        // overrides are still in place. The statics are then set back to their defaults: 60000 ms
        // per minute, the real debugger check and a 1000 ms warning tick.
        window.reset();
        qInstallMessageHandler(g_previousHandler);
        MainWindow::idleMillisecondsPerMinute = 60000;
        MainWindow::debuggerCheck = dorvex::app::platform::debuggerAttached;
        IdleLockWarningDialog::tickIntervalMs = 1000;
        SessionTest::TearDown();
    }

    // The window of a session signed in with the password key, with one entry in the vault.
    void openWindow(bool withContainer = true)
    {
        std::unique_ptr<VaultContainer> container;
        if (withContainer) {
            // Reopened with the same password key the window receives, so the window sees the
            // vault the fixture created.
            container = reopen(passwordKey);
            ASSERT_NE(container, nullptr);
            // Already there in a test that opens a second window.
            if (!container->contains(QStringLiteral("notes.txt"))) {
                const QString source = dorvex::test::makeScratchDir() + QStringLiteral("/notes.txt");
                writeFile(source, "notes");
                ASSERT_TRUE(container->importFile(source, QStringLiteral("notes.txt")));
            }
        }
        window = std::make_unique<MainWindow>(SecureBuffer(passwordKey.data(), passwordKey.size()),
                                              QStringLiteral("alice"), kMachine, std::move(container), *auth,
                                              *twoFactor, *storage, *idleLock, *guard, nullptr);
        window->show();
        // Without a container the window shows no browser, so only a window with a vault is looked
        // up and refreshed.
        if (withContainer) {
            auto* browser = window->findChild<VaultBrowserWidget*>();
            ASSERT_NE(browser, nullptr);
            // Filled now, so that tests can read the table's row count straight after openWindow
            // returns.
            browser->refreshList();
        }
    }

    QTableWidget* table() const { return window->findChild<QTableWidget*>(QStringLiteral("vaultTable")); }

    // Checks every sign of a finished wipe. The checks on the container and the table run only
    // when those exist, so a window opened without a vault can use this too.
    void expectWiped()
    {
        EXPECT_TRUE(window->isSessionWiped());
        EXPECT_TRUE(allZero(window->vaultKey()));
        if (window->container() != nullptr) {
            EXPECT_TRUE(window->container()->isLocked());
        }
        if (QTableWidget* t = table()) {
            EXPECT_EQ(t->rowCount(), 0);
        }
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(g_wipeStarts.load(), 1);
    }

    SecureBuffer passwordKey;
    std::unique_ptr<MainWindow> window;
};

}  // namespace

TEST_F(MainWindowTest, IdleTimerFollowsTheSettingWithItsCap)
{
    // The expected interval is minutes times msPerMinute, capped at the int maximum. For example,
    // 5 × 60000 = 300000 and 1440 × 60000 = 86400000, but 1440 × 2000000 = 2880000000 exceeds
    // 2147483647, so the cap applies. A setting of 0 minutes leaves the timer stopped.
    struct Case {
        const char* name;
        int minutes;
        qint64 msPerMinute;
        bool active;
        int interval;
    } const cases[] = {
        {"never", 0, 60000, false, 0},
        {"five minutes", 5, 60000, true, 300000},
        {"longest setting", 1440, 60000, true, 86400000},
        {"past the timer's range", 1440, 2000000, true, 2147483647},
    };
    openWindow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(idleLock->setTimeoutMinutes(c.minutes));
        MainWindow::idleMillisecondsPerMinute = c.msPerMinute;
        // The timer is stopped first, so it can only be active afterwards if the key press
        // re-armed it.
        window->idleTimer()->stop();
        // Any input anywhere in the program re-arms the timer by the rule.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QCoreApplication::sendEvent(window.get(), &press);
        EXPECT_EQ(window->idleTimer()->isActive(), c.active);
        if (c.active) {
            EXPECT_EQ(window->idleTimer()->interval(), c.interval);
        }
    }
}

TEST_F(MainWindowTest, IdleWarningRunningOutWipesTheSessionAndAsksForSignIn)
{
    // One minute at 30 ms per minute makes the idle timer fire after 30 ms. A 5 ms tick then runs
    // the warning's countdown quickly, so exec ends on its own.
    ASSERT_TRUE(idleLock->setTimeoutMinutes(1));
    MainWindow::idleMillisecondsPerMinute = 30;
    IdleLockWarningDialog::tickIntervalMs = 5;
    openWindow();
    ASSERT_EQ(table()->rowCount(), 1);
    // The root key is cached now; after the wipe the next load must go to the keychain again.
    (void)dorvex::core::LocalIntegrityKey::load(dataDir + QStringLiteral("/identity.dat.key"));
    // The fetch count is read after the cache has been filled. The load after the wipe only raises
    // it if the wipe dropped the cached root key.
    const int fetchesBefore = keychain.calls[dorvex::test::MemorySecretStore::Fetch];
    bool warned = false;
    dorvex::test::whenShown<IdleLockWarningDialog>([&](IdleLockWarningDialog*) { warned = true; });

    // Nothing answers the warning, so the event loop can only end through the countdown running
    // out and the sign-in-again exit.
    EXPECT_EQ(QApplication::exec(), MainWindow::kSignInAgainExitCode);
    EXPECT_TRUE(warned);
    expectWiped();
    (void)dorvex::core::LocalIntegrityKey::load(dataDir + QStringLiteral("/identity.dat.key"));
    EXPECT_GT(keychain.calls[dorvex::test::MemorySecretStore::Fetch], fetchesBefore);
}

TEST_F(MainWindowTest, AnsweringTheIdleWarningKeepsTheSessionAndRearmsTheTimer)
{
    ASSERT_TRUE(idleLock->setTimeoutMinutes(1));
    MainWindow::idleMillisecondsPerMinute = 30;
    openWindow();
    // Each starting value is the opposite of what the test expects, so a callback that never runs
    // makes the test fail.
    int result = -1;
    bool timerActiveAfter = false;
    bool wipedAfter = true;
    dorvex::test::whenShown<IdleLockWarningDialog>([&](IdleLockWarningDialog* warning) {
        QObject::connect(warning, &QDialog::finished, warning, [&](int r) {
            result = r;
            // Runs after the window has handled the answer.
            QTimer::singleShot(0, window.get(), [&] {
                timerActiveAfter = window->idleTimer()->isActive();
                wipedAfter = window->isSessionWiped();
                window->close();
            });
        });
        auto* stillHere = warning->findChild<QPushButton*>(QStringLiteral("idleLockStillHereButton"));
        ASSERT_NE(stillHere, nullptr);
        // Deferred: the click runs the password prompt's own event loop.
        QTimer::singleShot(0, stillHere, &QPushButton::click);
    });
    // Clicking "still here" asks for the password again; this fills it in and unlocks so that the
    // warning is accepted.
    dorvex::test::whenShown<LoginDialog>([](LoginDialog* login) {
        login->findChild<QLineEdit*>(QStringLiteral("loginPasswordEdit"))->setText(kPassword);
        login->findChild<QPushButton*>(QStringLiteral("loginUnlockButton"))->click();
    });

    // The loop is ended by the deferred close, not by a sign-in-again, so exec returns 0.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_FALSE(wipedAfter);
    EXPECT_TRUE(timerActiveAfter);
    expectWiped();  // by the close at the end
}

TEST_F(MainWindowTest, SignOutAsksAndOnlyYesWipesAndReturnsToSignIn)
{
    openWindow();
    // The first call runs directly without an event loop. Cancel must leave the session and its
    // one row untouched.
    auto cancelled = answerNextMessage(QMessageBox::Cancel);
    window->onSignOutTriggered();
    EXPECT_TRUE(cancelled->shown);
    EXPECT_TRUE(cancelled->cancelWasDefault);
    EXPECT_EQ(cancelled->title, QStringLiteral("Sign Out"));
    EXPECT_EQ(cancelled->text, QStringLiteral("Sign out of Murravo? You'll need to log in again to access the vault."));
    EXPECT_FALSE(window->isSessionWiped());
    EXPECT_EQ(table()->rowCount(), 1);

    auto confirmed = answerNextMessage(QMessageBox::Yes);
    // Queued so it runs inside exec. Yes then ends the loop with the sign-in-again code.
    QTimer::singleShot(0, window.get(), [this] { window->onSignOutTriggered(); });
    EXPECT_EQ(QApplication::exec(), MainWindow::kSignInAgainExitCode);
    EXPECT_TRUE(confirmed->shown);
    expectWiped();
}

TEST_F(MainWindowTest, ClosingWipesExactlyOnceAndEndsTheProgram)
{
    openWindow();
    QTimer::singleShot(0, window.get(), [this] { window->close(); });
    EXPECT_EQ(QApplication::exec(), 0);
    expectWiped();
    // A second explicit wipe after the close must not log another start, so the count stays at 1.
    window->wipeSessionSynchronously();
    EXPECT_EQ(g_wipeStarts.load(), 1);
}

TEST_F(MainWindowTest, AttachedDebuggerEndsTheSessionLikeSignOut)
{
    openWindow();
    // Set only after the window has opened, so the sign-in-again exit can only come from a check
    // made while the event loop runs.
    MainWindow::debuggerCheck = [] { return true; };
    EXPECT_EQ(QApplication::exec(), MainWindow::kSignInAgainExitCode);
    expectWiped();
}

TEST_F(MainWindowTest, WithoutAVaultTheWindowExplainsAndStillWipes)
{
    openWindow(false);
    auto* label = window->findChild<QLabel*>(QStringLiteral("vaultUnavailableLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Could not open the vault. This may be the wrong password, or this vault "
                                            "is locked to a different machine than the one it was created on."));
    EXPECT_EQ(window->findChild<VaultBrowserWidget*>(), nullptr);
    // Advancing the rollback record with no vault open is called here. Closing must still wipe,
    // and expectWiped skips the checks on the container and the table.
    window->onRollbackGuardAdvanceTimeout();
    window->close();
    expectWiped();
}

TEST_F(MainWindowTest, RollbackRecordAndStorageBindingFollowTheSessionsWrites)
{
    // Read before openWindow, whose import raises the vault's generation above this value.
    const unsigned long long before = guard->highestKnownGeneration();
    openWindow();  // the import in it advanced the vault
    const quint64 current = window->container()->generationCounter();
    ASSERT_GT(current, before);

    // After the advance, the guard records the vault's current generation. The storage file then
    // verifies against that generation and reads as corrupted against the older one.
    window->onRollbackGuardAdvanceTimeout();
    EXPECT_EQ(guard->highestKnownGeneration(), current);
    const QString path = dataDir + QStringLiteral("/storage.dat");
    EXPECT_FALSE(StorageConfig(path, kMachine, current).isCorrupted());
    EXPECT_TRUE(StorageConfig(path, kMachine, before).isCorrupted());
}

// The wipe reaches an open viewer: what it showed is gone before every window closes.
TEST_F(MainWindowTest, TheSessionWipeWipesAndClosesAnOpenViewer)
{
    openWindow();
    auto* browser = window->findChild<VaultBrowserWidget*>();
    bool sawViewer = false;
    bool emptiedBeforeClose = false;
    // The wipe is started from inside the viewer while it is showing. The finished handler records
    // whether the text was already cleared by the time the dialog finished.
    dorvex::test::whenShown<FileViewerDialog>([&](FileViewerDialog* viewer) {
        sawViewer = true;
        auto* text = viewer->findChild<QPlainTextEdit*>();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->toPlainText(), QStringLiteral("notes"));
        QObject::connect(viewer, &QDialog::finished, viewer, [&emptiedBeforeClose, text] {
            emptiedBeforeClose = text->toPlainText().isEmpty();
        });
        window->wipeSessionSynchronously();
    });
    // Opens the viewer on the only row. The expectations after it assume the callback above has
    // run and the viewer is no longer a child of the window.
    browser->viewRow(0);
    EXPECT_TRUE(sawViewer);
    EXPECT_TRUE(emptiedBeforeClose);
    EXPECT_TRUE(window->findChildren<FileViewerDialog*>().isEmpty());
    expectWiped();
}

// The window opens where it was left, however the session ended (closed, signed out, locked
// when idle), from a file in the configuration folder that holds the geometry and nothing of the
// vault; a place that fits no screen now is not taken.
TEST_F(MainWindowTest, TheWindowComesBackWhereItWasClosedWhenThatFitsAScreen)
{
    const QString settingsPath = windowgeometry::settingsPath();
    // The geometry file lies under the XDG configuration folder and outside the data folder that
    // holds the vault.
    EXPECT_TRUE(settingsPath.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + QLatin1Char('/')));
    EXPECT_FALSE(settingsPath.startsWith(dataDir));

    const struct {
        const char* name;
        QRect placed;
        std::function<void()> end;
    } endings[] = {
        {"closed", QRect(40, 60, 640, 400), [this] { window->close(); }},
        {"signed out", QRect(50, 70, 620, 410),
         [this] {
             auto confirmed = answerNextMessage(QMessageBox::Yes);
             QTimer::singleShot(0, window.get(), [this] { window->onSignOutTriggered(); });
             EXPECT_EQ(QApplication::exec(), MainWindow::kSignInAgainExitCode);
             EXPECT_TRUE(confirmed->shown);
         }},
        {"locked when idle", QRect(60, 80, 600, 420),
         [this] {
             MainWindow::idleMillisecondsPerMinute = 30;
             IdleLockWarningDialog::tickIntervalMs = 5;
             window->restartIdleTimer();
             EXPECT_EQ(QApplication::exec(), MainWindow::kSignInAgainExitCode);
         }},
    };
    ASSERT_TRUE(idleLock->setTimeoutMinutes(1));
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        // Removed before each row, so the file checked afterwards can only have been written by
        // this row's ending.
        QFile::remove(settingsPath);
        openWindow();
        g_wipeStarts = 0;  // the previous row's window wiped on its way out
        window->setGeometry(ending.placed);
        ending.end();
        expectWiped();
        ASSERT_TRUE(QFile::exists(settingsPath));
        const QByteArray stored = readFile(settingsPath);
        EXPECT_FALSE(stored.contains("notes")) << "nothing about entries";
        {
            QSettings settings(settingsPath, QSettings::IniFormat);
            // The only key allowed is the geometry, so no other session data is written to the
            // file.
            EXPECT_EQ(settings.allKeys(), QStringList{QStringLiteral("MainWindow/geometry")});
        }
        window.reset();
        // The default is restored before reopening, so the second window does not lock on idle
        // while its geometry is read.
        MainWindow::idleMillisecondsPerMinute = 60000;

        // Opened without a vault, so the geometry restored comes from the file alone.
        openWindow(false);
        EXPECT_EQ(window->geometry(), ending.placed);
        window.reset();
    }

    // Left on a screen that is gone, or a value that is not a geometry at all.
    QWidget elsewhere;
    // This geometry is saved at 5000,4000, a place the test treats as lying on no screen.
    elsewhere.setGeometry(5000, 4000, 640, 400);
    for (const QByteArray& saved : {elsewhere.saveGeometry(), QByteArray("not a geometry")}) {
        {
            QSettings settings(settingsPath, QSettings::IniFormat);
            settings.setValue(QStringLiteral("MainWindow/geometry"), saved);
        }
        openWindow(false);
        // Both a place that fits no screen and a value that is not a geometry give the default
        // size of 900 by 600.
        EXPECT_EQ(window->size(), QSize(900, 600));
        window.reset();
    }
    // The file is removed at the end, so no saved geometry is left for later tests.
    QFile::remove(settingsPath);
}
