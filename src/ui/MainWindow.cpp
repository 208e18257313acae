/*
 * Runs one unlocked vault session in the main window. The window shows a vault browser over the
 * opened container, or a message when the container could not be opened. It holds the session key,
 * username and machine id, plus references to the account, two-factor, storage, idle-lock and
 * rollback-guard objects. Three timers drive the session: a single-shot idle timer that an
 * application-wide event filter re-arms on input, a periodic debugger check, and, only with a
 * container, a periodic rollback-record advance. Close, destruction, sign-out, idle lock and an
 * attached debugger all end in wipeSessionSynchronously, which the wiped_ flag lets run only once;
 * handlers that come back from a modal dialog check wiped_ and stop.
 */
#include "ui/MainWindow.h"

#include "app/Platform.h"
#include "app/ScreenCapture.h"
#include "core/AuthManager.h"
#include "core/IdleLockSettings.h"
#include "core/LocalIntegrityKey.h"
#include "core/TwoFactorManager.h"
#include "ui/AboutDialog.h"
#include "ui/ConfigureDialog.h"
#include "ui/FileViewerDialog.h"
#include "ui/HelpDialog.h"
#include "ui/IdleLockWarningDialog.h"
#include "ui/RecoveryCodeDialog.h"
#include "ui/VaultBrowserWidget.h"
#include "ui/WindowGeometry.h"
#include "vault/StorageConfig.h"
#include "vault/VaultContainer.h"
#include "vault/GenerationBinding.h"
#include "vault/VaultRollbackGuard.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <climits>

// Static and writable, so the scale of every window's idle interval can be changed in one place;
// restartIdleTimer multiplies the configured minutes by it.
qint64 MainWindow::idleMillisecondsPerMinute = 60000;
// Called on each debugger tick; it defaults to the platform check, and a null pointer switches the
// check off because onDebuggerCheck tests for it.
bool (*MainWindow::debuggerCheck)() = dorvex::app::platform::debuggerAttached;

// Takes ownership of the key buffer and of the container, which may be null. The other services
// are held by reference, so they must outlive the window.
MainWindow::MainWindow(dorvex::crypto::SecureBuffer vaultKey, QString username, QString machineId,
                       std::unique_ptr<dorvex::vault::VaultContainer> container, dorvex::core::AuthManager& auth,
                       dorvex::core::TwoFactorManager& twoFactor, dorvex::vault::StorageConfig& storage,
                       dorvex::core::IdleLockSettings& idleLock, dorvex::vault::VaultRollbackGuard& rollbackGuard,
                       QWidget* parent)
    : QMainWindow(parent),
      vaultKey_(std::move(vaultKey)),
      username_(std::move(username)),
      machineId_(std::move(machineId)),
      auth_(auth),
      twoFactor_(twoFactor),
      storage_(storage),
      idleLock_(idleLock),
      rollbackGuard_(rollbackGuard),
      container_(std::move(container))
{
    setWindowTitle(tr("Murravo"));
    resize(900, 600);
    // Where the user left it last time, when that still fits a screen.
    windowgeometry::restore(*this);

    // The browser gets the container's path and the folder holding the settings file, so it can
    // refuse to import or export over the application's own files.
    if (container_) {
        const QString dataFolder = QFileInfo(storage_.settingsPath()).absolutePath();
        setCentralWidget(
            new VaultBrowserWidget(*container_, storage_.currentContainerPath(dataFolder), dataFolder, this));
    } else {
        // A null container leaves the window with no browser; the idle and debugger timers below
        // still run, but the rollback timer is never created.
        auto* label = new QLabel(tr("Could not open the vault. This may be the wrong password, or this vault is "
                                    "locked to a different machine than the one it was created on."),
                                 this);
        label->setObjectName(QStringLiteral("vaultUnavailableLabel"));
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        setCentralWidget(label);
    }

    QMenu* fileMenu = menuBar()->addMenu(tr("&File"));
    QAction* configure = fileMenu->addAction(QIcon(QStringLiteral(":/icons/key.svg")), tr("&Configure..."));
    configure->setObjectName(QStringLiteral("configureAction"));
    connect(configure, &QAction::triggered, this, &MainWindow::onConfigureTriggered);
    fileMenu->addSeparator();
    QAction* signOut = fileMenu->addAction(QIcon(QStringLiteral(":/icons/lock.svg")), tr("Sign &Out"));
    signOut->setObjectName(QStringLiteral("signOutAction"));
    connect(signOut, &QAction::triggered, this, &MainWindow::onSignOutTriggered);

    QMenu* helpMenu = menuBar()->addMenu(tr("&Help"));
    QAction* guide = helpMenu->addAction(QIcon(QStringLiteral(":/icons/key.svg")), tr("&User Guide..."));
    guide->setObjectName(QStringLiteral("userGuideAction"));
    connect(guide, &QAction::triggered, this, &MainWindow::onHelpTriggered);
    helpMenu->addSeparator();
    QAction* about = helpMenu->addAction(QIcon(QStringLiteral(":/icons/app.svg")), tr("&About Murravo..."));
    about->setObjectName(QStringLiteral("aboutAction"));
    connect(about, &QAction::triggered, this, &MainWindow::onAboutTriggered);

    // Single-shot, so it fires only after a full interval with no input; each counted input
    // restarts it from zero.
    idleTimer_ = new QTimer(this);
    idleTimer_->setSingleShot(true);
    connect(idleTimer_, &QTimer::timeout, this, &MainWindow::onIdleTimeout);
    // Installed on the whole application, so input in any window, dialogs included, counts as
    // activity; the destructor removes it again.
    QCoreApplication::instance()->installEventFilter(this);
    restartIdleTimer();

    debuggerTimer_ = new QTimer(this);
    connect(debuggerTimer_, &QTimer::timeout, this, &MainWindow::onDebuggerCheck);
    debuggerTimer_->start(kDebuggerCheckIntervalMs);

    // rollbackTimer_ stays null without a container, and the wipe checks for that before stopping
    // it.
    if (container_) {
        rollbackTimer_ = new QTimer(this);
        connect(rollbackTimer_, &QTimer::timeout, this, &MainWindow::onRollbackGuardAdvanceTimeout);
        rollbackTimer_->start(kRollbackAdvanceIntervalMs);
    }
}

// Removes the filter only while the application object still exists, then wipes; the wipe returns
// at once if a close or sign-out already ran it.
MainWindow::~MainWindow()
{
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeEventFilter(this);
    wipeSessionSynchronously();
}

void MainWindow::onConfigureTriggered()
{
    // The dialog gets the live key buffer and container, and it runs modally, so timers and the
    // idle warning can still fire while it is open.
    ConfigureDialog dialog(vaultKey_, username_, auth_, twoFactor_, storage_, idleLock_, rollbackGuard_,
                           container_.get(), this);
    dialog.exec();
    // A session wiped meanwhile (idle lock, sign-out) keeps nothing, a new key included.
    if (wiped_)
        return;
    // newVaultKey() is an optional; when it is set, its bytes are copied into a fresh SecureBuffer
    // that replaces the session key.
    if (const auto& newKey = dialog.newVaultKey())
        vaultKey_ = dorvex::crypto::SecureBuffer(newKey->data(), newKey->size());
    // Re-reads the timeout from idleLock_, which the dialog was also given, so a changed timeout
    // applies from now on.
    restartIdleTimer();
}

void MainWindow::onHelpTriggered()
{
    HelpDialog dialog(auth_, this);
    dialog.exec();
}

void MainWindow::onAboutTriggered()
{
    AboutDialog dialog(this);
    dialog.exec();
}

void MainWindow::onSignOutTriggered()
{
    // Cancel is the default button, so pressing Enter does not sign the user out.
    const auto answer =
        QMessageBox::question(this, tr("Sign Out"), tr("Sign out of Murravo? You'll need to log in again to access the vault."),
                              QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer == QMessageBox::Yes)
        lockAndSignIn();
}

void MainWindow::onIdleTimeout()
{
    // Input inside the warning must not re-arm the timer behind it.
    idleWarningOpen_ = true;
    // With no container the warning gets an empty vault id.
    const QString vaultId = container_ ? container_->vaultId() : QString();
    IdleLockWarningDialog dialog(kIdleWarningSeconds, auth_, twoFactor_, vaultId, this);
    const int result = dialog.exec();
    idleWarningOpen_ = false;
    if (wiped_)
        return;
    // Anything but Accepted, including the countdown running out, ends the session.
    if (result != QDialog::Accepted) {
        lockAndSignIn();
        return;
    }
    restartIdleTimer();
}

// Does nothing after a wipe or without a timer. Fewer than one minute stops the timer, which turns
// the idle lock off. QTimer takes an int, so the product is clamped to INT_MAX: 30 minutes gives 1
// 800 000 ms, but 40 000 minutes gives 2 400 000 000 ms, which is clamped to 2 147 483 647.
void MainWindow::restartIdleTimer()
{
    if (wiped_ || idleTimer_ == nullptr)
        return;
    const int minutes = idleLock_.timeoutMinutes();
    if (minutes < 1) {
        idleTimer_->stop();
        return;
    }
    const qint64 interval = std::min<qint64>(static_cast<qint64>(minutes) * idleMillisecondsPerMinute, INT_MAX);
    idleTimer_->start(static_cast<int>(interval));
}

void MainWindow::onRollbackGuardAdvanceTimeout()
{
    // Polls the container's generation and records a new one in the rollback guard; a value equal
    // to the last recorded one means there is nothing to do.
    if (!container_ || wiped_)
        return;
    const unsigned long long generation = container_->generationCounter();
    if (generation == lastRecordedGeneration_)
        return;
    // A failed advance is retried on the next tick.
    if (dorvex::vault::advanceRollbackRecord(storage_, rollbackGuard_, machineId_, container_->vaultId(), generation,
                                             false)
        == dorvex::vault::RollbackCheckResult::Ok)
        lastRecordedGeneration_ = generation;
}

// Sees every event in the application, but only these input types count as activity, and they are
// ignored while the idle warning is open. The base call always follows, so no event is swallowed.
bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
        if (!idleWarningOpen_)
            restartIdleTimer();
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Applied on each show, after the base handler, using the native window id.
    dorvex::app::excludeWindowFromScreenCapture(static_cast<unsigned long long>(winId()));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Wipes before the base handler accepts the close.
    wipeSessionSynchronously();
    QMainWindow::closeEvent(event);
}

void MainWindow::onDebuggerCheck()
{
    // Skipped after a wipe or when debuggerCheck is null.
    if (!wiped_ && debuggerCheck != nullptr && debuggerCheck()) {
        qWarning("MainWindow: a debugger is attached to the process; ending the session.");
        lockAndSignIn();
    }
}

void MainWindow::lockAndSignIn()
{
    // Secrets are wiped before the event loop returns; kSignInAgainExitCode becomes the return
    // value of the loop's exec call.
    wipeSessionSynchronously();
    QCoreApplication::exit(kSignInAgainExitCode);
}

void MainWindow::wipeSessionSynchronously()
{
    if (wiped_)
        return;
    // Set first: closeAllWindows below sends this window a close event, and closeEvent calls back
    // in here, where this flag returns at once.
    wiped_ = true;
    // Stopped so that no timer fires into a wiped session.
    idleTimer_->stop();
    debuggerTimer_->stop();
    if (rollbackTimer_ != nullptr)
        rollbackTimer_->stop();

    const QDateTime started = QDateTime::currentDateTimeUtc();
    QElapsedTimer elapsed;
    elapsed.start();
    qWarning("MainWindow::wipeSessionSynchronously: starting at %s", started.toString(Qt::ISODate).toUtf8().constData());

    // Zeroes the key bytes in place; an empty buffer is skipped.
    if (!vaultKey_.empty())
        dorvex::crypto::secureZero(vaultKey_.data(), static_cast<unsigned long>(vaultKey_.size()));
    auth_.clearCachedPasswordKey();
    if (container_)
        container_->lockSynchronously();
    // Children are cleared even if they are still open, including dialogs whose modal loop is the
    // one running now.
    if (auto* browser = findChild<VaultBrowserWidget*>())
        browser->clearDisplayedFileList();
    for (FileViewerDialog* viewer : findChildren<FileViewerDialog*>())
        viewer->wipeContent();
    for (RecoveryCodeDialog* dialog : findChildren<RecoveryCodeDialog*>())
        dialog->wipeContent();
    for (ConfigureDialog* dialog : findChildren<ConfigureDialog*>())
        dialog->wipeContent();
    dorvex::core::LocalIntegrityKey::clearCache();

    qWarning("MainWindow::wipeSessionSynchronously: core wipe finished at %s (%lld ms after starting)",
             QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8().constData(),
             static_cast<long long>(elapsed.elapsed()));
    // Every end of a session passes here (close, sign-out, idle lock, debugger), once; after the
    // secrets, which must not wait for the disk.
    if (isVisible())
        windowgeometry::save(*this);
    QApplication::closeAllWindows();
}
