/*
 * Runs the sign-in cycle from the keyring check to the main window. runSessions builds the
 * account, two-factor, idle-lock, rollback and storage objects over the data folder once, checks
 * storage.dat, then calls runSession until a pass returns an exit code. Each pass checks the
 * keyring again, settles key-change journals and pending vault moves or deletions, then signs in
 * through the login and two-factor dialogs or runs the first-run wizard. It then opens or creates
 * the vault through openOrCreateVault, which also advances the rollback record, and hands the key
 * and container to MainWindow. A pass that ends in a request to sign in again returns nullopt, so
 * the next pass reuses the same objects.
 */
#include "session/Session.h"

#include "app/KeyChanges.h"
#include "app/MachineId.h"
#include "app/PlatformWording.h"
#include "session/PendingVaultOperations.h"
#include "session/Startup.h"
#include "core/AuthManager.h"
#include "core/FileProtection.h"
#include "core/IdleLockSettings.h"
#include "core/LocalIntegrityKey.h"
#include "core/Totp.h"
#include "core/TwoFactorManager.h"
#include "ui/FirstRunWizard.h"
#include "ui/KeyringWaitDialog.h"
#include "ui/LoginDialog.h"
#include "ui/MainWindow.h"
#include "ui/TwoFactorPromptDialog.h"
#include "vault/FileBlockStore.h"
#include "vault/GenerationBinding.h"
#include "vault/StorageConfig.h"
#include "vault/VaultContainer.h"
#include "vault/VaultRollbackGuard.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QStringList>

#include <optional>

namespace dorvex::app {

using crypto::SecureBuffer;
using vault::RollbackCheckResult;
using vault::StorageConfig;
using vault::VaultContainer;

namespace {

// These free functions have no QObject tr(), so their texts are translated under the "Session"
// context.
QString tr(const char* text) { return QCoreApplication::translate("Session", text); }

// Every sealed file is read through the keyring, and a locked one would make them all look
// lost: it is unlocked first, the user answering the system's own prompt. False, after telling
// the user, when it stays out of reach; nothing has been read or written then.
bool keyringReachable(const QString& dataDir, int& exitCode)
{
    // The unlock attempt runs inside KeyringWaitDialog::waitFor, which returns the resulting
    // SecretStatus; the lambda borrows dataDir, which outlives the call.
    const core::SecretStatus status = KeyringWaitDialog::waitFor(
        [&dataDir](const core::PromptWatcher& watcher) { return core::LocalIntegrityKey::unlockStore(dataDir, watcher); });
    Wording title = Wording::KeyringLockedTitle;
    Wording text = Wording::KeyringLockedText;
    // The default outcome is a failure exit; only Dismissed lowers it to kExitOk. When the
    // function returns true, exitCode is left at kExitFailure, and callers read it only on false.
    exitCode = kExitFailure;
    switch (status) {
    case core::SecretStatus::Locked:
        break;
    case core::SecretStatus::Dismissed:
        text = Wording::KeyringPromptCancelledText;
        exitCode = kExitOk;  // the user's own choice, as a cancelled sign-in
        break;
    case core::SecretStatus::Failed:
        title = Wording::KeyringNotAnsweringTitle;
        text = Wording::KeyringNotAnsweringText;
        break;
    // Any status other than Locked, Dismissed or Failed counts as reachable.
    default:
        return true;
    }
    qWarning("runSession: the keyring that holds the local keys stayed out of reach; nothing was read or changed.");
    QMessageBox::critical(nullptr, platformWording(title), platformWording(text), QMessageBox::Ok);
    return false;
}

// False when the storage configuration exists but cannot be trusted (after telling the user).
bool storageConfigurationTrusted(const StorageConfig& storage, const QString& dataDir)
{
    // Only a configuration that reports itself corrupted stops the start; anything else passes.
    if (!storage.isCorrupted())
        return true;
    const QString title = tr("Murravo - Storage Configuration Error");
    // Two different messages: one for when the root behind storage.dat.key is reported
    // unavailable, and a general one for content that could not be verified.
    if (core::LocalIntegrityKey::isTpmRootUnavailable(dataDir + QStringLiteral("/storage.dat.key"))) {
        QMessageBox::critical(nullptr, title, platformWording(Wording::StorageConfigKeyUnavailable), QMessageBox::Ok);
    } else {
        QMessageBox::critical(nullptr, title,
                              tr("Murravo's storage configuration could not be verified -- it may be corrupted or "
                                 "tampered with. To avoid silently creating a new empty vault and losing access to "
                                 "your real one, Murravo is not starting.\n\nIf you know where your vault is "
                                 "stored, you can restore storage.dat from a backup. Otherwise, please contact "
                                 "support."),
                              QMessageBox::Ok);
    }
    return false;
}

// The configuration expects another vault (or none at all) than the file at the path.
bool vaultIdentityMismatch(const StorageConfig& storage, const QString& fileVaultId)
{
    // An empty bound id means a mismatch only if the configuration records that a binding was
    // written; an unrecorded one imposes no check. With bound "A", file "B" or an empty file id
    // gives a mismatch.
    const QString bound = storage.boundVaultId();
    if (bound.isEmpty())
        return storage.boundVaultIdRecorded();
    return bound != fileVaultId;
}

// A vault (or the record of one) without the account that opens it: a new account could never
// open that vault, so none is offered over it.
bool vaultWithoutAccount(const StorageConfig& storage, const QString& containerPath, const QString& dataDir)
{
    // A symlink counts as present even when it is broken, since exists() follows the link and is
    // false for a dangling one.
    const auto present = [](const QString& path) {
        const QFileInfo info(path);
        return info.exists() || info.isSymLink();
    };
    // Both the configured path and the default vault.drvx in the data folder are checked, along
    // with either form of binding record, so any trace of a vault blocks the first-run wizard.
    return present(containerPath) || present(dataDir + QStringLiteral("/vault.drvx")) ||
           storage.boundVaultIdRecorded() || !storage.boundVaultId().isEmpty();
}

// Only called for results other than Ok; any result besides RolledBack and SaveFailed gets the
// text for an unverifiable record.
QString rollbackRefusalText(RollbackCheckResult result)
{
    switch (result) {
    case RollbackCheckResult::RolledBack:
        return tr("Murravo could not open this vault: it looks like an older backup or copy. A newer version of "
                  "this vault has already been used on this machine, and opening an older one could silently undo "
                  "changes or deletions you already made.\n\nYour vault has not been modified.");
    case RollbackCheckResult::SaveFailed:
        return tr("Murravo could not save the rollback-protection record it needs before opening this vault. This "
                  "usually means its data folder isn't currently writable.\n\nYour vault has not been modified. "
                  "Once the data folder is writable again, opening will succeed normally.");
    default:
        return tr("Murravo could not verify this vault's rollback-protection record -- it may be missing or "
                  "unreadable, most often because a previous run could not save changes to Murravo's data "
                  "folder.\n\nYour vault has not been modified.");
    }
}

// Re-applies the device binding, the vault binding and the file protections; returns the
// sentences for the user about what could not be done.
QStringList reapplyProtections(StorageConfig& storage, vault::VaultRollbackGuard& rollbackGuard,
                               const VaultContainer& container, const QString& containerPath, const QString& machineId)
{
    // Failures are collected as user-facing sentences rather than stopping the start; an empty
    // list means every step succeeded.
    QStringList problems;
    // The rebind runs only when storage.dat's generation trails the guard's highest known one. For
    // example, storage at 7 and guard at 9 rebinds at 9, while 9 and 9 does nothing.
    if (storage.generation() < rollbackGuard.highestKnownGeneration()
        && !storage.rebind(machineId, rollbackGuard.highestKnownGeneration())) {
        qWarning("runSession: failed to rebind storage.dat's machine/generation identity.");
        problems << tr("Could not refresh the storage configuration's device binding. This protection may not be "
                       "fully up to date until it succeeds on a future launch.");
    }
    // The vault id is written only while none is set, so an existing binding is never overwritten
    // here.
    if (storage.boundVaultId().isEmpty() && !storage.setBoundVaultId(container.vaultId())) {
        qWarning("runSession: failed to record storage.dat's bound vault identity.");
        problems << tr("Could not record which vault this configuration belongs to. This protection will stay "
                       "inactive until it succeeds on a future launch.");
    }
    // File protections apply only to the container backend, and only when confinedRealPath yields
    // a path for the vault file.
    if (storage.backend() == vault::StorageBackend::Container
        && !VaultContainer::confinedRealPath(containerPath).isEmpty()) {
        const StorageConfig::ContainerConfig config = storage.containerConfig();
        // The hidden flag is applied in both directions, so a false setting actively unhides the
        // file.
        if (!core::FileProtection::setHidden(containerPath, config.hidden)) {
            qWarning("Could not set the vault container's hidden attribute.");
            problems << tr("Could not %1 the vault file.").arg(config.hidden ? tr("hide") : tr("unhide"));
        }
        // The delete restriction is likewise set or cleared to match the configuration, not just
        // left as found.
        if (config.deleteRestricted) {
            if (!core::FileProtection::restrictDeleteToAdministrators(containerPath)) {
                qWarning("Could not apply the vault container's delete restriction.");
                problems << tr("Could not restrict who can delete the vault file.");
            }
        } else if (!core::FileProtection::clearDeleteRestriction(containerPath)) {
            qWarning("Could not clear the vault container's delete restriction.");
            problems << tr("Could not clear the vault file's delete restriction.");
        }
    }
    return problems;
}

}  // namespace

// A missing file means a new vault is created; an existing one is opened with the corrected id.
// The rollback record is then advanced to the container's generation, and a refusal discards the
// container and replaces any open error with the refusal text. The error pointer may be null.
std::unique_ptr<VaultContainer> openOrCreateVault(StorageConfig& storage, const QString& containerPath,
                                                  const SecureBuffer& vaultKey, const QString& machineId,
                                                  vault::VaultRollbackGuard& rollbackGuard,
                                                  const QString& correctedVaultId, QString* error,
                                                  bool recordMayBeMissing)
{
    auto store = std::make_unique<vault::FileBlockStore>(containerPath);
    // Existence is judged before any open, so an absent file at this path always yields a fresh
    // empty vault; runSession's earlier refusals keep that from happening over a lost vault.
    const bool created = !store->exists();
    std::unique_ptr<VaultContainer> container =
        created ? VaultContainer::create(std::move(store), vaultKey, machineId)
                : VaultContainer::open(std::move(store), vaultKey, machineId, correctedVaultId, error);
    if (!container)
        return nullptr;
    // After a damaged newest state the container has committed the previous one again above the
    // damaged generation, so the record, which may hold that generation, accepts it as newer.
    if (container->openedAtPreviousState())
        qWarning("openOrCreateVault: the vault was opened at its previous saved state (generation %llu was damaged).",
                 static_cast<unsigned long long>(container->damagedGeneration()));
    // A missing rollback record is tolerated only for a vault just created, or when the caller
    // states that the record may be missing.
    const RollbackCheckResult result =
        vault::advanceRollbackRecord(storage, rollbackGuard, machineId, container->vaultId(),
                                     container->generationCounter(), created || recordMayBeMissing);
    if (result != RollbackCheckResult::Ok) {
        container.reset();
        if (error != nullptr)
            *error = rollbackRefusalText(result);
        return nullptr;
    }
    // The size limit from storage.dat is applied only once the vault has been accepted.
    container->setMaxSizeBytes(storage.maxVaultSizeBytes());
    return container;
}

// Offered only after an open failed while two-factor is off. A typed base32 secret is combined
// with the password-derived key, and the vault is reopened with the result. On success, the
// two-factor state is saved again and vaultKey becomes the combined key, so later use of the vault
// uses the key that opened it.
std::unique_ptr<VaultContainer> tryRestoreTwoFactorAndReopen(core::AuthManager& auth, core::TwoFactorManager& twoFactor,
                                                             StorageConfig& storage,
                                                             vault::VaultRollbackGuard& rollbackGuard,
                                                             const QString& containerPath, const QString& machineId,
                                                             SecureBuffer& vaultKey,
                                                             const std::optional<SecureBuffer>& passwordKey)
{
    const QString title = tr("Restore Two-Factor Authentication");
    const auto answer = QMessageBox::question(
        nullptr, title,
        tr("The vault could not be opened, and this install's two-factor authentication data is missing or "
           "unreadable. If you saved the backup secret shown when you first set up two-factor authentication, you "
           "can restore it now to regain access. Do you have that secret?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // Any answer but Yes, including closing the box, leaves everything unchanged.
    if (answer != QMessageBox::Yes)
        return nullptr;

    bool ok = false;
    QString typed = QInputDialog::getText(nullptr, title, tr("Enter your saved two-factor secret:"), QLineEdit::Normal,
                                          QString(), &ok);
    // Both the raw and the trimmed copy of the secret are zeroed on every path once they are no
    // longer needed.
    QString trimmed = typed.trimmed();
    crypto::secureZero(typed);
    if (!ok || trimmed.isEmpty()) {
        crypto::secureZero(trimmed);
        return nullptr;
    }
    std::optional<SecureBuffer> secret = core::Totp::base32Decode(trimmed);
    crypto::secureZero(trimmed);
    // Text that does not decode as base32, or decodes to nothing, is rejected before any open is
    // tried.
    if (!secret || secret->empty()) {
        QMessageBox::warning(nullptr, title, tr("That doesn't look like a valid secret. Nothing was changed."),
                             QMessageBox::Ok);
        return nullptr;
    }

    SecureBuffer combined = core::TwoFactorManager::combineForVaultKey(vaultKey, *secret);
    std::unique_ptr<VaultContainer> container =
        openOrCreateVault(storage, containerPath, combined, machineId, rollbackGuard, QString(), nullptr);
    if (!container) {
        QMessageBox::warning(nullptr, title, tr("That secret did not open this vault. Nothing was changed."),
                             QMessageBox::Ok);
        return nullptr;
    }
    // Two-factor state is keyed by the password-only key when there is one; otherwise vaultKey is
    // used, which is still the uncombined key at this point.
    const SecureBuffer& keyForState = passwordKey ? *passwordKey : vaultKey;
    if (!twoFactor.restoreFromSecret(keyForState, *secret)) {
        qWarning("tryRestoreTwoFactorAndReopen: restored two-factor secret opened the vault but failed to persist -- "
                 "this recovery flow will be needed again on the next launch.");
    } else if (auth.hasPendingPasswordChange()) {
        // The password on file has just opened the vault, so a password change still kept has
        // nothing left to install but its copy of the secret, wrapped for the salt of the file the
        // restore replaced: no code would be accepted again.
        if (!auth.abandonPendingPasswordChange())
            qWarning("tryRestoreTwoFactorAndReopen: failed to clear away the password-change transition file after "
                     "the restore -- its commit at the next start would refuse every code.");
    }
    // The move has to come after restoreFromSecret: keyForState may refer to vaultKey, and
    // replacing it earlier would save the state under the combined key.
    vaultKey = std::move(combined);
    // The account file is bound to the vault id using the password-only key; without a passwordKey
    // the binding is skipped.
    if (passwordKey && !auth.bindVaultKeyToVaultIdentity(*passwordKey, container->vaultId()))
        qWarning("runSession: failed to bind identity.dat's vault key to this vault's real identity after "
                 "2FA-secret recovery -- the F-7 replay protection may not be fully applied until this succeeds.");
    return container;
}

// Returns an exit code to end the program, or nullopt when the main window asked to sign in again.
std::optional<int> runSession(core::AuthManager& auth, core::TwoFactorManager& twoFactor, StorageConfig& storage,
                              core::IdleLockSettings& idleLock, vault::VaultRollbackGuard& rollbackGuard,
                              const QString& dataDir, const QString& machineId)
{
    // After a sign-out the keys are read from the keyring afresh, and it may have locked meanwhile.
    if (int ignored = kExitOk; !keyringReachable(dataDir, ignored))
        return kExitOk;
    // Journals first, judged by the vault where it is now; then what the configure dialog left
    // for a start with no vault open.
    if (recoverPendingKeyTransitions(auth, twoFactor, storage, dataDir) == Settlement::JournalLeft) {
        // The next start would judge that journal again, over whatever this session changed: a
        // change it undid would be installed once an import raised the vault's generation.
        QMessageBox::critical(nullptr, tr("Murravo - Unfinished Key Change"),
                              tr("Murravo could not clear away an unfinished password or two-factor change in its "
                                 "data folder:\n%1\n\nNothing was changed in your vault. Check that the data folder "
                                 "is writable, then start Murravo again.")
                                  .arg(QDir::toNativeSeparators(dataDir)),
                              QMessageBox::Ok);
        return kExitFailure;
    }
    // The move runs before the deletion, and both run before the container path is read below, so
    // that path reflects what they did.
    applyPendingContainerMigration(storage, dataDir);
    confirmAndApplyPendingContainerDelete(auth, storage, dataDir);
    // Nothing may be made at the path of a deletion still on record: the next start would erase it.
    if (deletionLeftUnrecorded(storage)) {
        QMessageBox::critical(
            nullptr, tr("Murravo - Vault Deletion Unfinished"),
            tr("The vault was deleted, but Murravo could not record that in its data folder. This usually means the "
               "folder isn't currently writable. Murravo is not starting until it can, so that the unfinished "
               "deletion cannot remove a vault made in its place.\n\nOnce the data folder is writable again, "
               "start Murravo to finish the deletion and set up a new account:\n%1")
                .arg(QDir::toNativeSeparators(dataDir)),
            QMessageBox::Ok);
        return kExitFailure;
    }
    // A move that is still pending left the vault where it was.
    const QString containerPath = storage.currentContainerPath(dataDir);

    std::optional<SecureBuffer> vaultKey;
    std::optional<SecureBuffer> passwordKey;
    QString correctedVaultId;

    // With an account file present the user signs in; without one the first-run wizard creates the
    // account, unless a vault already exists.
    if (auth.identityExists()) {
        const bool twoFactorEnabled = twoFactor.isEnabled();
        // The vault id is read from the file before sign-in, both for the identity check and for
        // the login dialog.
        const QString fileVaultId = VaultContainer::peekVaultId(containerPath);
        if (vaultIdentityMismatch(storage, fileVaultId)) {
            QMessageBox::critical(
                nullptr, tr("Murravo - Vault Identity Mismatch"),
                tr("The vault file at this location does not match the one Murravo's configuration expects. This can "
                   "happen if the vault file was replaced, restored from a backup, or copied in from another "
                   "install. To avoid logging in against the wrong vault, Murravo is not starting.\n\nIf you "
                   "intentionally replaced the vault file, contact support for how to safely re-bind it."),
                QMessageBox::Ok);
            return kExitOk;
        }
        // An account without a vault binding is accepted only while storage.dat has not recorded
        // one either.
        auth.setUnboundIdentityAccepted(!storage.boundVaultIdRecorded());
        LoginDialog login(auth, twoFactorEnabled, fileVaultId);
        if (login.exec() != QDialog::Accepted)
            return kExitOk;
        vaultKey = login.takePasswordKey();
        // passwordKey is a separate copy because vaultKey may be replaced by the two-factor
        // combined key, while binding and two-factor recovery need the password-only key.
        if (vaultKey)
            passwordKey = SecureBuffer(vaultKey->data(), vaultKey->size());
        correctedVaultId = login.correctedVaultId();
        // The two-factor prompt runs only when a key was obtained. Cancelling it, or getting no
        // combined key, ends the program with kExitOk.
        if (twoFactorEnabled && vaultKey) {
            TwoFactorPromptDialog prompt(*passwordKey, twoFactor, auth);
            if (prompt.exec() != QDialog::Accepted)
                return kExitOk;
            std::optional<SecureBuffer> combined = prompt.takeVaultKey();
            if (!combined)
                return kExitOk;
            vaultKey = std::move(combined);
        }
    } else {
        if (vaultWithoutAccount(storage, containerPath, dataDir)) {
            QMessageBox::critical(
                nullptr, tr("Murravo - Account Missing"),
                tr("Murravo's account file (identity.dat) is missing, but a vault exists. The vault cannot be opened "
                   "without the account file, and a new account could never open it, so Murravo is not starting."
                   "\n\nRestore identity.dat from a backup into Murravo's data folder:\n%1\n\nNothing was changed.")
                    .arg(QDir::toNativeSeparators(dataDir)),
                QMessageBox::Ok);
            return kExitOk;
        }
        FirstRunWizard wizard(auth);
        if (wizard.exec() != QDialog::Accepted)
            return kExitOk;
        vaultKey = wizard.takePasswordKey();
        if (vaultKey)
            passwordKey = SecureBuffer(vaultKey->data(), vaultKey->size());
    }
    // A dialog that was accepted but yielded no key also ends the program without opening
    // anything.
    if (!vaultKey)
        return kExitOk;

    QString openError;
    // A first session that ended before the configuration recorded its vault may have left the
    // vault without its rollback record; only then may the record be made for a vault found.
    const bool firstSessionUnfinished = !storage.boundVaultIdRecorded() && auth.signedInUnbound();
    std::unique_ptr<VaultContainer> container = openOrCreateVault(
        storage, containerPath, *vaultKey, machineId, rollbackGuard, correctedVaultId, &openError,
        firstSessionUnfinished);
    // A failure to bind the account to this vault is fatal only for an unbound sign-in; an account
    // already bound keeps its old binding and the session goes on.
    if (container && passwordKey && !auth.bindVaultKeyToVaultIdentity(*passwordKey, container->vaultId())) {
        if (auth.signedInUnbound()) {
            // Without the binding the next sign-in could not open what this session adds.
            container.reset();
            openError = tr("Murravo could not save its account file, which links your account to this vault. This "
                           "usually means its data folder isn't currently writable.\n\nYour vault has not been "
                           "modified. Once the data folder is writable again, signing in will succeed normally.");
        } else {
            qWarning("runSession: failed to rewrite identity.dat's binding to this vault; it stays bound as it was.");
        }
    }

    // An open that failed with a message shows it and ends the pass. One that failed without a
    // message, while two-factor is off, is offered the two-factor restore; otherwise the container
    // stays null.
    if (!container) {
        if (!openError.isEmpty()) {
            QMessageBox::critical(nullptr, tr("Vault Unavailable"), openError, QMessageBox::Ok);
            return kExitOk;
        }
        if (!twoFactor.isEnabled())
            container = tryRestoreTwoFactorAndReopen(auth, twoFactor, storage, rollbackGuard, containerPath, machineId,
                                                     *vaultKey, passwordKey);
    }

    // Protections are re-applied only for an opened vault, and their failures are reported after
    // the window is shown.
    QStringList problems;
    if (container)
        problems = reapplyProtections(storage, rollbackGuard, *container, containerPath, machineId);

    // Read before the container is moved into the window.
    const bool openedAtPreviousState = container && container->openedAtPreviousState();
    // The key and container are moved into the window; the reset then empties the moved-from
    // optional so no copy of the key stays here.
    auto window = std::make_unique<MainWindow>(std::move(*vaultKey), auth.username(), machineId, std::move(container),
                                               auth, twoFactor, storage, idleLock, rollbackGuard, nullptr);
    vaultKey.reset();
    window->show();
    if (openedAtPreviousState)
        QMessageBox::warning(window.get(), tr("Vault Opened At Its Previous State"),
                             tr("The newest saved state of this vault was damaged, so Murravo opened the vault at its "
                                "previous saved state.\n\nThe most recent change made to the vault (for example the "
                                "last file imported or removed) may be missing. Check that your files are as you "
                                "expect."),
                             QMessageBox::Ok);
    if (!problems.isEmpty())
        QMessageBox::warning(window.get(), tr("Vault Protection"),
                             tr("Some vault file protections could not be re-applied this launch:\n\n%1\n\nCheck "
                                "Configure > Storage for the vault's current protection state.")
                                 .arg(problems.join(QLatin1Char('\n'))),
                             QMessageBox::Ok);
    // The window is destroyed as soon as the event loop returns, so a following pass starts
    // without it.
    const int exitCode = QApplication::exec();
    window.reset();
    // Only the window's sign-in-again code continues the loop in runSessions; every other exit
    // code ends the program with kExitOk.
    if (exitCode == MainWindow::kSignInAgainExitCode)
        return std::nullopt;
    return kExitOk;
}

// The objects built here live across every pass of the loop, so a sign-in-again reuses the same
// account, two-factor, storage and rollback state.
int runSessions(const QString& dataDir)
{
    // The keyring is checked before the constructors below read the sealed files, and its exit
    // code is passed on unchanged.
    if (int exitCode = kExitOk; !keyringReachable(dataDir, exitCode))
        return exitCode;
    core::AuthManager auth(dataDir + QStringLiteral("/identity.dat"));
    const QString machineId = MachineId(dataDir + QStringLiteral("/machine_id.txt")).get();
    core::TwoFactorManager twoFactor(dataDir + QStringLiteral("/twofactor.dat"));
    core::IdleLockSettings idleLock(dataDir + QStringLiteral("/idlelock.dat"));
    vault::VaultRollbackGuard rollbackGuard(dataDir + QStringLiteral("/vault_generation.dat"));
    // storage.dat is opened with the machine id and the rollback guard's highest known generation.
    StorageConfig storage(dataDir + QStringLiteral("/storage.dat"), machineId, rollbackGuard.highestKnownGeneration());

    // A binding left ahead of the record by an interrupted advance is taken before the check.
    if (!vault::adoptPendingBinding(storage) && !storageConfigurationTrusted(storage, dataDir))
        return 1;
    // Interrupted key changes are settled at the start of every pass (runSession).
    for (;;) {
        // Loops until a pass returns an exit code; a nullopt from runSession starts the next pass.
        if (const std::optional<int> exitCode =
                runSession(auth, twoFactor, storage, idleLock, rollbackGuard, dataDir, machineId))
            return *exitCode;
    }
}

}  // namespace dorvex::app
