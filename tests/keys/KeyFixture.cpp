/*
 * Builds a test harness around one data folder. KeyFolder owns an AuthManager, a TwoFactorManager,
 * a VaultRollbackGuard and a StorageConfig, each kept in a file in that folder, and rebuilds all
 * four in restart as a new process would. createAccountAndVault sets up the account, optional
 * two-factor, the vault and its rollback record. signIn then replays the login path (password,
 * optional code, vault key, open) and returns the vault's entry names. One static FakeClock drives
 * every TOTP code; free helpers turn an enrolment URI into its secret and capture a folder's files
 * as bytes.
 */
#include "KeyFixture.h"

#include "core/LocalIntegrityKey.h"
#include "core/Totp.h"
#include "vault/FileBlockStore.h"
#include "vault/GenerationBinding.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <QUrlQuery>

namespace keys_test {

using dorvex::core::AuthManager;
using dorvex::core::Totp;
using dorvex::core::TwoFactorManager;
using dorvex::vault::FileBlockStore;
using dorvex::vault::RollbackCheckResult;
using dorvex::vault::StorageConfig;
using dorvex::vault::VaultRollbackGuard;

dorvex::test::FakeClock& testClock()
{
    // A function-local static, built on first call and shared by every fixture and test in the
    // binary, so time only moves forward across them.
    static dorvex::test::FakeClock clock;
    return clock;
}

SecureBuffer secretOfUri(const QString& uri)
{
    // Reads the `secret` query item and base32-decodes it. A failed decode fails the test and
    // yields an empty buffer rather than aborting.
    auto decoded = Totp::base32Decode(QUrlQuery(QUrl(uri)).queryItemValue(QStringLiteral("secret")));
    EXPECT_TRUE(decoded);
    return decoded ? std::move(*decoded) : SecureBuffer();
}

KeyFolder::KeyFolder(QString folder) : dir(std::move(folder))
{
    // Touches the shared clock so it is constructed before restart builds any manager.
    static_cast<void>(testClock());
    restart();
}

void KeyFolder::restart()
{
    // Drops cached integrity-key state so the managers made next start as in a fresh process, not
    // with what earlier instances left behind.
    dorvex::core::LocalIntegrityKey::clearCache();
    auth = std::make_unique<AuthManager>(dir + QStringLiteral("/identity.dat"));
    twoFactor = std::make_unique<TwoFactorManager>(dir + QStringLiteral("/twofactor.dat"));
    // The guard must exist before storage, because storage is constructed with the guard's highest
    // known generation.
    guard = std::make_unique<VaultRollbackGuard>(dir + QStringLiteral("/vault_generation.dat"));
    storage = std::make_unique<StorageConfig>(dir + QStringLiteral("/storage.dat"), kMachine,
                                              guard->highestKnownGeneration());
    // The result is discarded; this only lets storage.dat take up a binding that an interrupted
    // advance left.
    static_cast<void>(dorvex::vault::adoptPendingBinding(*storage));
}

void KeyFolder::restartAndSettle(dorvex::app::Settlement expected)
{
    restart();
    EXPECT_EQ(dorvex::app::recoverPendingKeyTransitions(*auth, *twoFactor, *storage, dir), expected);
}

dorvex::app::KeyChangeServices KeyFolder::services() const
{
    return {*auth, *twoFactor, *storage, *guard, kMachine};
}

SecureBuffer KeyFolder::createAccountAndVault(const SecureBuffer* secret)
{
    std::optional<SecureBuffer> key = auth->createIdentity(QStringLiteral("alice"), kOldPassword);
    EXPECT_TRUE(key);
    if (!key)
        return {};
    // Starts as a copy of the password key; without a secret it stays the vault key.
    SecureBuffer vaultKey(key->data(), key->size());
    if (secret != nullptr) {
        // The enrolment creates the two-factor settings, including the wrap salt. The settings are
        // then rewritten to finish enrolment with the caller's secret, not the one just generated.
        const SecureBuffer enrolled = beginEnrollment(*key);
        TwoFactorManager::Settings s;
        EXPECT_TRUE(twoFactor->readSettings(s));
        s.enabled = true;
        s.wrappedSecret = TwoFactorManager::wrapSecretFor(*key, *secret, s.wrapSalt);
        // Clearing the pending secret makes the enrolment read as completed.
        s.pendingWrappedSecret.clear();
        EXPECT_TRUE(twoFactor->writeSettings(s));
        vaultKey = TwoFactorManager::combineForVaultKey(*key, *secret);
    }
    auto container = VaultContainer::create(std::make_unique<FileBlockStore>(vaultPath()), vaultKey, kMachine);
    EXPECT_TRUE(container);
    if (!container)
        return {};
    // The first advance records the new vault's generation (flag true); the second, after the
    // imports, records the generation they moved it to (flag false).
    EXPECT_EQ(dorvex::vault::advanceRollbackRecord(*storage, *guard, kMachine, container->vaultId(),
                                                   container->generationCounter(), true),
              RollbackCheckResult::Ok);
    EXPECT_TRUE(auth->bindVaultKeyToVaultIdentity(*key, container->vaultId()));
    EXPECT_TRUE(storage->setBoundVaultId(container->vaultId()));
    for (const QString& name : kEntries)
        importInto(*container, name);
    EXPECT_EQ(dorvex::vault::advanceRollbackRecord(*storage, *guard, kMachine, container->vaultId(),
                                                   container->generationCounter(), false),
              RollbackCheckResult::Ok);
    return vaultKey;
}

SecureBuffer KeyFolder::beginEnrollment(const SecureBuffer& passwordKey)
{
    const std::optional<QString> uri =
        twoFactor->beginEnrollment(passwordKey, QStringLiteral("alice"), QStringLiteral("Murravo"));
    EXPECT_TRUE(uri);
    return uri ? secretOfUri(*uri) : SecureBuffer();
}

SecureBuffer KeyFolder::passwordKey(const std::string& password) const
{
    std::optional<SecureBuffer> key =
        auth->login(password, true, VaultContainer::peekVaultId(vaultPath()), nullptr, nullptr);
    EXPECT_TRUE(key);
    return key ? std::move(*key) : SecureBuffer();
}

bool KeyFolder::tryImport(VaultContainer& container, const QString& name) const
{
    // Each source file sits in a fresh scratch directory, holding e.g. "contents of a.txt".
    const QString source = dorvex::test::makeScratchDir() + QLatin1Char('/') + name;
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("contents of " + name.toUtf8());
    file.close();
    return container.importFile(source, name);
}

void KeyFolder::importInto(VaultContainer& container, const QString& name) const
{
    EXPECT_TRUE(tryImport(container, name)) << name.toStdString();
}

std::unique_ptr<VaultContainer> KeyFolder::open(const SecureBuffer& key) const
{
    // A missing vault file or corrupted storage gives null without touching the rollback record.
    if (!QFile::exists(vaultPath()) || storage->isCorrupted())
        return nullptr;
    auto container = VaultContainer::open(std::make_unique<FileBlockStore>(vaultPath()), key, kMachine);
    if (!container)
        return nullptr;
    // Every result other than Ok refuses the container, just as when it fails to open.
    if (dorvex::vault::advanceRollbackRecord(*storage, *guard, kMachine, container->vaultId(),
                                             container->generationCounter(), false)
        != RollbackCheckResult::Ok)
        return nullptr;
    return container;
}

QString KeyFolder::codeOf(const SecureBuffer& secret) const
{
    // Moving three periods ahead puts every code in a later time step than any code made before
    // it.
    testClock().advanceSecs(TwoFactorManager::kPeriodSeconds * 3);
    return Totp::generateTotp(secret, testClock().now().toSecsSinceEpoch(), TwoFactorManager::kPeriodSeconds,
                              TwoFactorManager::kDigits);
}

std::optional<QStringList> KeyFolder::signIn(const Credentials& credentials) const
{
    // Past any cooldown that earlier wrong attempts started.
    testClock().advanceSecs(120);
    const bool twoFactorOn = twoFactor->isEnabled();
    std::optional<SecureBuffer> key = auth->login(credentials.password, !twoFactorOn,
                                                  VaultContainer::peekVaultId(vaultPath()), nullptr, nullptr);
    if (!key)
        return std::nullopt;
    if (twoFactorOn) {
        // A missing secret or a wrong code ends sign-in with no value, after the password has
        // already been accepted.
        if (credentials.secret == nullptr || !twoFactor->verifyLoginCode(*key, codeOf(*credentials.secret)))
            return std::nullopt;
        auth->recordTwoFactorSuccess();
        // Swaps the password key for the combined vault key that the vault was created under.
        key = twoFactor->vaultKeyForEnabledSecret(*key);
        if (!key)
            return std::nullopt;
    }
    const std::unique_ptr<VaultContainer> container = open(*key);
    if (!container)
        return std::nullopt;
    QStringList names;
    for (const VaultContainer::EntryInfo& entry : container->listEntries())
        names << entry.name;
    return names;
}

FolderImage imageOfFolder(const QString& dir)
{
    FolderImage files;
    // Hidden includes dot-files; subdirectories are skipped. The std::map keeps names sorted, so
    // two images compare equal regardless of listing order.
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
        QFile file(dir + QLatin1Char('/') + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        files[name] = file.readAll();
    }
    return files;
}

// True while either the password journal or the two-factor journal still exists.
bool KeyFolder::journalLeft() const { return QFile::exists(passwordJournal()) || QFile::exists(twoFactorJournal()); }

}  // namespace keys_test
