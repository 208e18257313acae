/*
 * Keeps the sign-in identity in a sealed file: the username, an Argon2id verifier, a key salt, and
 * the vault's password key wrapped under a key derived from the password, with associated data
 * built from a fixed label, that salt and a vault id. Sign-in checks a shared lockout record,
 * verifies and derives on two threads, then unwraps with fallbacks. A password change runs through
 * a sealed journal: beginCommitPasswordChange stores the complete new record,
 * markPasswordChangeVaultRekeyed flags it once the vault is re-keyed, and
 * commitPendingPasswordChange installs it and the re-wrapped two-factor secret before retiring the
 * journal. Every identity write keeps a backup until the new file reads back and opens.
 */
#include "core/AuthManager.h"

#include "core/AtomicFile.h"
#include "core/AuthenticatedJson.h"
#include "core/KeyJournal.h"
#include "core/LocalIntegrityKey.h"
#include "core/PasswordPolicy.h"
#include "core/SealedFile.h"
#include "core/SecureErase.h"
#include "core/TwoFactorManager.h"
#include "crypto/AeadCipher.h"
#include "crypto/PasswordHasher.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QtDebug>

#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace dorvex::core {

namespace {

using crypto::AeadCipher;
using crypto::KeyWrap;
using crypto::PasswordWipe;
using crypto::PasswordHasher;
using crypto::SecureBuffer;

// Its bytes, without the terminating NUL, begin every associated-data block built by
// wrappedKeyAssociatedData.
constexpr char kWrapLabel[] = "murravo.identity.wrappedVaultKey.v1";

// A missing or non-string value decodes to an empty vector; an empty key salt then fails the
// salt-length check in login and is reported as a damaged record.
std::vector<unsigned char> fromBase64(const QJsonValue& value)
{
    const QByteArray bytes = QByteArray::fromBase64(value.toString().toUtf8());
    return {bytes.begin(), bytes.end()};
}

// Runs one Argon2id step; no value when it could not obtain its memory, which says nothing
// about the password.
template <typename Step>
auto withArgonMemory(const char* operation, Step&& step) -> std::optional<decltype(step())>
{
    // Only memory failures become an empty result; any other exception from the step still
    // propagates to the caller.
    try {
        return step();
    } catch (const std::runtime_error& e) {
        qWarning("%s: Argon2id could not obtain its memory (%s).", operation, e.what());
    } catch (const std::bad_alloc&) {
        qWarning("%s: Argon2id could not obtain its memory.", operation);
    }
    return std::nullopt;
}

// Base64 output is plain ASCII, so Latin-1 conversion loses nothing.
QString toBase64(const std::vector<unsigned char>& bytes)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64());
}

// The new identity file is trusted only once it reads back as written and opens with its key.
bool readsBack(const QString& path, const QByteArray& envelope)
{
    // Both the bytes read back and the opened payload are zeroed before returning, whatever the
    // outcome.
    FileReadResult written = AtomicFile::read(path);
    const bool same = written.ok() && written.bytes == envelope;
    crypto::secureZero(written.bytes);
    if (!same)
        return false;
    std::optional<QByteArray> payload =
        AuthenticatedJson::open(envelope, LocalIntegrityKey::load(path + QStringLiteral(".key")));
    if (!payload)
        return false;
    crypto::secureZero(*payload);
    return true;
}

// Only a regular file is erased; anything else in its place (a link, a FIFO) is just removed,
// so an erase never reaches through a link into another file.
bool removeLeftoverBackup(const QString& backupPath)
{
    // exists() follows links, so a dangling link reports false here but is still caught by
    // isSymLink and removed; a directory in that place is never removed and yields false.
    const QFileInfo info(backupPath);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isSymLink() || !info.isFile())
        return !info.isDir() && QFile::remove(backupPath);
    return SecureErase::eraseFile(backupPath);
}

}  // namespace

// The lockout record sits beside the identity file, at its path plus ".lockout".
AuthManager::AuthManager(QString identityFilePath)
    : identityFilePath_(std::move(identityFilePath)), lockout_(identityFilePath_ + QStringLiteral(".lockout"))
{
}

AuthManager::~AuthManager() = default;

// Layout is label, then salt, then the vault id in UTF-8. Example: the 35-byte label with a
// 16-byte salt and an empty id gives 51 bytes; an empty id is the unbound form used at account
// creation.
std::vector<unsigned char> AuthManager::wrappedKeyAssociatedData(const std::vector<unsigned char>& salt,
                                                                 const QString& vaultId)
{
    const std::size_t labelBytes = sizeof(kWrapLabel) - 1;
    const QByteArray id = vaultId.toUtf8();
    std::vector<unsigned char> ad(labelBytes + salt.size() + static_cast<std::size_t>(id.size()));
    std::memcpy(ad.data(), kWrapLabel, labelBytes);
    // The copies are skipped for empty parts, so no pointer from an empty container is handed to
    // memcpy.
    if (!salt.empty())
        std::memcpy(ad.data() + labelBytes, salt.data(), salt.size());
    if (!id.isEmpty())
        std::memcpy(ad.data() + labelBytes + salt.size(), id.constData(), static_cast<std::size_t>(id.size()));
    return ad;
}

// Presence only; whether the file opens is decided by readIdentityFile.
bool AuthManager::identityExists() const { return QFile::exists(identityFilePath_); }

// The reason is written only on failure; with a null reason pointer it goes into a local that is
// discarded.
bool AuthManager::readIdentityFile(IdentityRecord& out, LoginFailureReason* reason) const
{
    LoginFailureReason ignored = IdentityUnreadable;
    LoginFailureReason& why = reason != nullptr ? *reason : ignored;
    const QString keyPath = identityFilePath_ + QStringLiteral(".key");

    const SealedReadResult read = SealedFile::readAuthenticated(identityFilePath_, SealedKeySource::Load);
    switch (read.status) {
    case SealedReadStatus::Absent:
        why = IdentityUnreadable;
        return false;
    case SealedReadStatus::NotOpened:
        // An unopenable file counts as corrupt unless its integrity key is out of reach, in which
        // case it may open again later.
        why = LocalIntegrityKey::isTpmRootUnavailable(keyPath) ? IntegrityKeyUnavailable : IdentityCorrupt;
        return false;
    case SealedReadStatus::NotAnObject:
        why = IdentityCorrupt;
        return false;
    case SealedReadStatus::Ok:
        break;
    }
    const QJsonObject& o = read.object;
    // Only presence is checked; a value of the wrong type reads as an empty string or empty bytes.
    for (const char* key : {"username", "passwordHash", "keySalt", "wrappedVaultKey"}) {
        if (!o.contains(QLatin1String(key))) {
            why = IdentityCorrupt;
            return false;
        }
    }
    out.username = o.value(QStringLiteral("username")).toString();
    out.passwordHash = o.value(QStringLiteral("passwordHash")).toString().toStdString();
    out.keySalt = fromBase64(o.value(QStringLiteral("keySalt")));
    out.wrappedVaultKey = fromBase64(o.value(QStringLiteral("wrappedVaultKey")));
    return true;
}

// Order: seal, clear any leftover backup, copy the current file to the backup, write the new file,
// read it back; on failure the previous bytes are put back, on success the backup is erased.
bool AuthManager::writeIdentityFile(const IdentityRecord& record) const
{
    QJsonObject o;
    o.insert(QStringLiteral("username"), record.username);
    o.insert(QStringLiteral("passwordHash"), QString::fromStdString(record.passwordHash));
    o.insert(QStringLiteral("keySalt"), toBase64(record.keySalt));
    o.insert(QStringLiteral("wrappedVaultKey"), toBase64(record.wrappedVaultKey));

    const QByteArray envelope = SealedFile::sealAuthenticated(identityFilePath_, o);
    if (envelope.isEmpty())
        return false;

    const QString backupPath = identityFilePath_ + QStringLiteral(".oldcopy");
    const QByteArray backupUtf8 = backupPath.toUtf8();
    // A leftover that cannot be cleared only warns; the backup write below replaces it anyway.
    if (!removeLeftoverBackup(backupPath)) {
        qWarning("AuthManager: failed to securely erase a leftover identity backup at %s -- an old salt and wrapped "
                 "vault key may still be recoverable from disk.",
                 backupUtf8.constData());
    }

    // The backup holds the previous file until the new one has been read back and verified.
    FileReadResult previous = AtomicFile::read(identityFilePath_);
    const bool backedUp = previous.ok();
    // A file that exists but cannot be read is never overwritten, since there would be nothing to
    // restore.
    if (previous.status != FileReadStatus::Absent && !backedUp)
        return false;
    if (backedUp && !AtomicFile::replace(backupPath, previous.bytes)) {
        crypto::secureZero(previous.bytes);
        return false;
    }

    if (!SealedFile::writeAtomically(identityFilePath_, envelope) || !readsBack(identityFilePath_, envelope)) {
        // Whatever reached the disk is not proven; put the previous file back (or none).
        FileReadResult now = AtomicFile::read(identityFilePath_);
        // Without a backup there was no previous file, so whatever was written is removed; with
        // one, the previous bytes are restored only when the file now differs from them.
        if (!backedUp)
            static_cast<void>(QFile::remove(identityFilePath_));
        else if (!now.ok() || now.bytes != previous.bytes)
            static_cast<void>(AtomicFile::replace(identityFilePath_, previous.bytes));
        crypto::secureZero(now.bytes);
        crypto::secureZero(previous.bytes);
        if (backedUp) {
            qWarning("AuthManager: failed to write the new identity file -- the previous identity/vault key is still "
                     "intact, both at its original location and in an untouched backup at %s. The backup is being "
                     "kept (not erased) specifically because of this failure -- see identityFilePath_ in "
                     "AuthManager if manual recovery is ever needed.",
                     backupUtf8.constData());
        }
        return false;
    }
    // The backup stays on disk until this point, so a crash during the write still leaves a copy
    // of the previous identity.
    crypto::secureZero(previous.bytes);

    if (backedUp && !SecureErase::eraseFile(backupPath)) {
        qWarning("AuthManager: failed to securely erase old identity backup at %s -- the previous salt and wrapped "
                 "vault key may still be recoverable from disk.",
                 backupUtf8.constData());
    }
    return true;
}

// Refuses an existing identity or a weak password without setting outOfMemory; that flag is set
// only when an Argon2id step lacked memory. The vault's password key is random and first wrapped
// unbound (empty vault id), to be bound later by bindVaultKeyToVaultIdentity with the cached
// derived key.
std::optional<SecureBuffer> AuthManager::createIdentity(const QString& username, std::string password,
                                                        bool* outOfMemory)
{
    PasswordWipe wipe(password);
    if (outOfMemory != nullptr)
        *outOfMemory = false;
    if (identityExists())
        return std::nullopt;
    QString asText = QString::fromUtf8(password.data(), static_cast<qsizetype>(password.size()));
    const bool weak = !PasswordPolicy::describeWeakness(asText).isEmpty();
    crypto::secureZero(asText);
    if (weak)
        return std::nullopt;

    IdentityRecord record;
    record.username = username;
    record.keySalt = PasswordHasher::generateSalt();
    // The derivation runs only after the verifier succeeded; a failure of either is reported as
    // lack of memory.
    std::optional<std::string> verifier =
        withArgonMemory("AuthManager::createIdentity", [&] { return PasswordHasher::hashForStorage(password); });
    std::optional<SecureBuffer> derivedKey;
    if (verifier) {
        derivedKey = withArgonMemory("AuthManager::createIdentity",
                                     [&] { return PasswordHasher::deriveKey(password, record.keySalt, 32); });
    }
    if (!derivedKey) {
        if (outOfMemory != nullptr)
            *outOfMemory = true;
        return std::nullopt;
    }
    record.passwordHash = std::move(*verifier);
    SecureBuffer derived = std::move(*derivedKey);
    SecureBuffer passwordKey = AeadCipher::generateKey();
    record.wrappedVaultKey = KeyWrap::wrap(derived, passwordKey, wrappedKeyAssociatedData(record.keySalt, QString()));

    // Before the account exists, so a crash in between leaves no account to lock out.
    if (!lockout_.startNewAccount() || !writeIdentityFile(record))
        return std::nullopt;
    username_ = record.username;
    signedInUnbound_ = true;
    cachedPasswordDerivedKey_ = std::move(derived);
    return passwordKey;
}

// The copy of the password is wiped on return whatever path loginWithPassword takes.
std::optional<SecureBuffer> AuthManager::login(std::string password, bool resetLockoutOnSuccess,
                                               const QString& vaultId, QString* correctedVaultId,
                                               LoginFailureReason* reason)
{
    PasswordWipe wipe(password);
    LoginFailureReason ignored = WrongPassword;
    return loginWithPassword(password, resetLockoutOnSuccess, vaultId, correctedVaultId,
                             reason != nullptr ? reason : &ignored);
}

std::optional<SecureBuffer> AuthManager::loginWithPassword(const std::string& password, bool resetLockoutOnSuccess,
                                                           const QString& vaultId, QString* correctedVaultId,
                                                           LoginFailureReason* reason)
{
    // A pending lockout refuses before the identity is read, so no Argon2id work is spent.
    if (lockout_.secondsUntilNextAttemptAllowed() >= 1) {
        *reason = LockedOut;
        return std::nullopt;
    }

    IdentityRecord record;
    if (!readIdentityFile(record, reason))
        return std::nullopt;

    // The verification and the derivation of the password-derived key are independent, so they
    // run at once on two threads: a sign-in costs one Argon2id time instead of two.
    const bool saltUsable = record.keySalt.size() == PasswordHasher::kSaltBytes;
    const auto verify = [&] {
        return withArgonMemory("AuthManager::login", [&] { return PasswordHasher::verify(record.passwordHash, password); });
    };
    std::optional<SecureBuffer> derivedKey;
    // Marked noexcept and catching everything because an exception leaving a thread's function
    // would end the program.
    const auto derive = [&]() noexcept {
        try {
            derivedKey = withArgonMemory(
                "AuthManager::login", [&] { return PasswordHasher::deriveKey(password, record.keySalt, 32); });
        } catch (...) {
            derivedKey.reset();
        }
    };
    std::optional<bool> verified;
    {
        std::optional<std::jthread> deriving;
        if (saltUsable) {
            try {
                // When no thread can be started, deriving stays empty and the derivation happens
                // later on this thread.
                deriving.emplace(derive);
            } catch (const std::system_error&) {
                // No thread to be had: derived after the verification instead.
            }
        }
        verified = verify();
    }  // joined here
    // Both at once may not fit where one at a time does: what lacked memory runs again alone.
    if (!verified)
        verified = verify();
    // The possibly derived key is dropped before either failure return.
    if (!verified || !*verified) {
        derivedKey.reset();  // wiped: a key derived from a password that did not verify
        if (!verified) {
            *reason = OutOfMemory;
            return std::nullopt;
        }
        logFailedVerification();
        *reason = lockout_.recordFailure() ? WrongPassword : WrongPasswordNotRecorded;
        return std::nullopt;
    }

    // The envelope authenticated, yet the salt cannot be used: the record itself is damaged.
    if (!saltUsable) {
        *reason = IdentityCorrupt;
        return std::nullopt;
    }

    // Covers both a thread that never started and a derivation that lacked memory while running
    // alongside the verification.
    if (!derivedKey)
        derive();
    if (!derivedKey) {
        *reason = OutOfMemory;
        return std::nullopt;
    }
    SecureBuffer derived = std::move(*derivedKey);
    // Tried in turn: the id given; then, if unbound identities are accepted, the empty id (marking
    // the session unbound); then a corrected id found by recoverSingleCharCorruption. An empty
    // vaultId gets only the first try.
    std::optional<SecureBuffer> passwordKey =
        KeyWrap::unwrap(derived, record.wrappedVaultKey, wrappedKeyAssociatedData(record.keySalt, vaultId));
    bool unbound = false;
    if (!passwordKey && !vaultId.isEmpty() && unboundIdentityAccepted_) {
        passwordKey = KeyWrap::unwrap(derived, record.wrappedVaultKey, wrappedKeyAssociatedData(record.keySalt, {}));
        unbound = passwordKey.has_value();
    }

    if (!passwordKey && !vaultId.isEmpty()) {
        const std::optional<QString> candidate = recoverSingleCharCorruption(vaultId, [&](const QString& id) {
            return KeyWrap::unwrap(derived, record.wrappedVaultKey, wrappedKeyAssociatedData(record.keySalt, id))
                .has_value();
        });
        if (candidate) {
            // The probe only reports success, so the key is unwrapped once more with the chosen
            // id, which is handed back through correctedVaultId.
            passwordKey =
                KeyWrap::unwrap(derived, record.wrappedVaultKey, wrappedKeyAssociatedData(record.keySalt, *candidate));
            if (passwordKey && correctedVaultId != nullptr)
                *correctedVaultId = *candidate;
        }
    }

    if (!passwordKey) {
        *reason = VaultKeyMismatch;
        return std::nullopt;
    }

    // The lockout is reset only on request; a failed attempt above is recorded regardless.
    if (resetLockoutOnSuccess)
        lockout_.recordSuccess();
    // The session counts as unbound when the unbound fallback opened the key or no vault id was
    // given at all.
    signedInUnbound_ = unbound || vaultId.isEmpty();
    username_ = record.username;
    // Kept for bindVaultKeyToVaultIdentity, which re-wraps without asking for the password again.
    cachedPasswordDerivedKey_ = std::move(derived);
    return passwordKey;
}

// Logs only the file's modification time and size, to tell a changed file from a mistyped
// password.
void AuthManager::logFailedVerification() const
{
    const QFileInfo info(identityFilePath_);
    const QByteArray modified = info.lastModified().toUTC().toString(Qt::ISODate).toUtf8();
    qWarning("AuthManager::login: password did not verify. identity.dat last modified %s, size %lld bytes.",
             modified.constData(), static_cast<long long>(info.size()));
}

// Needs the derived key cached by createIdentity or login in this session; the salt is kept so
// that cached key still matches the record.
bool AuthManager::bindVaultKeyToVaultIdentity(const SecureBuffer& passwordKey, const QString& vaultId)
{
    if (!cachedPasswordDerivedKey_)
        return false;
    IdentityRecord record;
    if (!readIdentityFile(record, nullptr))
        return false;
    record.wrappedVaultKey =
        KeyWrap::wrap(*cachedPasswordDerivedKey_, passwordKey, wrappedKeyAssociatedData(record.keySalt, vaultId));
    if (!writeIdentityFile(record))
        return false;
    signedInUnbound_ = vaultId.isEmpty();
    return true;
}

// The same lockout and verification as login, without deriving or unwrapping any key.
bool AuthManager::verifyPassword(std::string password, bool resetLockoutOnSuccess, LoginFailureReason* reason) const
{
    PasswordWipe wipe(password);
    LoginFailureReason ignored = WrongPassword;
    LoginFailureReason& why = reason != nullptr ? *reason : ignored;
    if (lockout_.secondsUntilNextAttemptAllowed() >= 1) {
        why = LockedOut;
        return false;
    }
    IdentityRecord record;
    if (!readIdentityFile(record, &why))
        return false;
    const std::optional<bool> verified = withArgonMemory(
        "AuthManager::verifyPassword", [&] { return PasswordHasher::verify(record.passwordHash, password); });
    if (!verified) {
        why = OutOfMemory;
        return false;
    }
    if (!*verified) {
        logFailedVerification();
        why = lockout_.recordFailure() ? WrongPassword : WrongPasswordNotRecorded;
        return false;
    }
    if (resetLockoutOnSuccess)
        lockout_.recordSuccess();
    return true;
}

// Verifies without resetting the lockout and writes nothing; the returned random key becomes the
// new password key only once a commit installs it.
std::optional<SecureBuffer> AuthManager::beginPasswordChange(std::string currentPassword) const
{
    if (!verifyPassword(std::move(currentPassword), false))
        return std::nullopt;
    return AeadCipher::generateKey();
}

// Keeps the username from the current record and replaces salt, verifier and wrapped key. A weak
// password, an unreadable record and a lack of memory all give no value, so callers cannot tell
// them apart. The password is taken by reference so the caller's wipe covers it.
std::optional<AuthManager::IdentityRecord> AuthManager::identityForNewPassword(std::string& newPassword,
                                                                             const SecureBuffer& newPasswordKey,
                                                                             const QString& vaultId,
                                                                             const char* operation) const
{
    QString asText = QString::fromUtf8(newPassword.data(), static_cast<qsizetype>(newPassword.size()));
    const bool weak = !PasswordPolicy::describeWeakness(asText).isEmpty();
    crypto::secureZero(asText);
    if (weak)
        return std::nullopt;
    IdentityRecord record;
    if (!readIdentityFile(record, nullptr))
        return std::nullopt;
    record.keySalt = PasswordHasher::generateSalt();
    std::optional<std::string> verifier =
        withArgonMemory(operation, [&] { return PasswordHasher::hashForStorage(newPassword); });
    if (!verifier)
        return std::nullopt;
    std::optional<SecureBuffer> derived =
        withArgonMemory(operation, [&] { return PasswordHasher::deriveKey(newPassword, record.keySalt, 32); });
    if (!derived)
        return std::nullopt;
    record.passwordHash = std::move(*verifier);
    record.wrappedVaultKey = KeyWrap::wrap(*derived, newPasswordKey, wrappedKeyAssociatedData(record.keySalt, vaultId));
    return record;
}

// Writes the new identity at once, with no journal to finish or undo it.
bool AuthManager::commitPasswordChange(const SecureBuffer& newPasswordKey, std::string newPassword,
                                       const QString& vaultId) const
{
    PasswordWipe wipe(newPassword);
    const std::optional<IdentityRecord> record =
        identityForNewPassword(newPassword, newPasswordKey, vaultId, "AuthManager::commitPasswordChange");
    return record && writeIdentityFile(*record);
}

// Only the journal is written here; the identity file stays as it was until
// commitPendingPasswordChange installs the stored record.
bool AuthManager::beginCommitPasswordChange(const SecureBuffer& newPasswordKey, std::string newPassword,
                                            const QString& vaultId, unsigned long long vaultGenerationAtStart,
                                            const std::vector<unsigned char>& twoFactorWrappedSecret) const
{
    PasswordWipe wipe(newPassword);
    std::optional<IdentityRecord> identity =
        identityForNewPassword(newPassword, newPasswordKey, vaultId, "AuthManager::beginCommitPasswordChange");
    if (!identity)
        return false;
    PendingPasswordChange change;
    change.vaultGenerationAtStart = vaultGenerationAtStart;
    change.newIdentity = std::move(*identity);
    change.twoFactorWrappedSecret = twoFactorWrappedSecret;
    return writePendingPasswordChange(change);
}

// Requires the same four identity fields as the identity file; a journal lacking one reads as no
// journal at all.
bool AuthManager::readPendingPasswordChange(PendingPasswordChange& out) const
{
    const SealedReadResult read =
        SealedFile::readAuthenticated(passwordChangeJournalPath(), SealedKeySource::GetOrCreate);
    if (!read.ok())
        return false;
    const QJsonObject& o = read.object;
    for (const char* key : {"username", "passwordHash", "keySalt", "wrappedVaultKey"}) {
        if (!o.contains(QLatin1String(key)))
            return false;
    }
    out = PendingPasswordChange{};
    out.vaultRekeyed = o.value(QStringLiteral("vaultRekeyed")).toBool(false);
    bool parsed = false;
    // Stored as a decimal string because JSON numbers are doubles and lose precision above 2^53;
    // an unparsable value reads as 0.
    const qulonglong generation = o.value(QStringLiteral("vaultGenerationAtStart")).toString().toULongLong(&parsed, 10);
    out.vaultGenerationAtStart = parsed ? generation : 0;
    out.newIdentity.username = o.value(QStringLiteral("username")).toString();
    out.newIdentity.passwordHash = o.value(QStringLiteral("passwordHash")).toString().toStdString();
    out.newIdentity.keySalt = fromBase64(o.value(QStringLiteral("keySalt")));
    out.newIdentity.wrappedVaultKey = fromBase64(o.value(QStringLiteral("wrappedVaultKey")));
    // An absent field decodes to empty bytes, which commitPendingPasswordChange takes as no
    // two-factor secret to re-wrap.
    out.twoFactorWrappedSecret = fromBase64(o.value(QStringLiteral("twoFactorWrappedSecret")));
    return true;
}

bool AuthManager::writePendingPasswordChange(const PendingPasswordChange& change) const
{
    QJsonObject o;
    o.insert(QStringLiteral("vaultRekeyed"), change.vaultRekeyed);
    o.insert(QStringLiteral("vaultGenerationAtStart"), QString::number(change.vaultGenerationAtStart));
    o.insert(QStringLiteral("username"), change.newIdentity.username);
    o.insert(QStringLiteral("passwordHash"), QString::fromStdString(change.newIdentity.passwordHash));
    o.insert(QStringLiteral("keySalt"), toBase64(change.newIdentity.keySalt));
    o.insert(QStringLiteral("wrappedVaultKey"), toBase64(change.newIdentity.wrappedVaultKey));
    o.insert(QStringLiteral("twoFactorWrappedSecret"), toBase64(change.twoFactorWrappedSecret));
    return SealedFile::writeAuthenticated(passwordChangeJournalPath(), o);
}

// A read-modify-write of the whole journal; it fails when there is no readable journal to mark.
bool AuthManager::markPasswordChangeVaultRekeyed() const
{
    PendingPasswordChange change;
    if (!readPendingPasswordChange(change))
        return false;
    change.vaultRekeyed = true;
    return writePendingPasswordChange(change);
}

// True only for a journal that opens and has every required field.
bool AuthManager::hasPendingPasswordChange() const
{
    PendingPasswordChange change;
    return readPendingPasswordChange(change);
}

// An unreadable journal counts as not re-keyed; otherwise the stored flag, the starting generation
// and the current generation (absent when unknown) are judged by journalShowsRekeyed.
bool AuthManager::pendingPasswordChangeIsVaultRekeyed(std::optional<unsigned long long> currentGeneration) const
{
    PendingPasswordChange change;
    return readPendingPasswordChange(change) && journalShowsRekeyed(change.vaultRekeyed, change.vaultGenerationAtStart, currentGeneration);
}

bool AuthManager::commitPendingPasswordChange(TwoFactorManager& twoFactor) const
{
    PendingPasswordChange change;
    if (!readPendingPasswordChange(change))
        return false;
    // Writing the complete record from the journal can be repeated, so a later retry after a
    // failure further down rewrites it identically.
    if (!writeIdentityFile(change.newIdentity))
        return false;
    // Without the secret wrapped for the new key no code would be accepted again: the journal
    // stays for a later commit, which writes both files once more. Only with two-factor sign-in
    // off is there no secret in use to re-wrap; a file that does not read may still hold one.
    if (!change.twoFactorWrappedSecret.empty()) {
        const TwoFactorManager::State state = twoFactor.state();
        if (state == TwoFactorManager::State::Unreadable)
            return false;
        if (state == TwoFactorManager::State::On && !twoFactor.commitRewrappedSecret(change.twoFactorWrappedSecret))
            return false;
    }
    // The change is installed at this point, so the outcome of the retirement is kept in
    // passwordChangeJournalUncleared_ rather than in the return value.
    retirePasswordChangeJournal("completed");
    return true;
}

bool AuthManager::abandonPendingPasswordChange() const { return retirePasswordChangeJournal("abandoned"); }

// Erased means the contents were overwritten; gone means the file no longer stands as a journal.
// The uncleared flag follows gone, and that also decides the result.
bool AuthManager::retirePasswordChangeJournal(const char* which) const
{
    const QString path = passwordChangeJournalPath();
    const JournalRetirement retired = retireJournal(path);
    if (!retired.erased) {
        qWarning("AuthManager: failed to securely erase the %s password-change transition file at %s -- the wrapped "
                 "vault key and salt it held may still be recoverable from disk.",
                 which, path.toUtf8().constData());
    }
    passwordChangeJournalUncleared_ = !retired.gone;
    return retired.gone;
}

// Afterwards bindVaultKeyToVaultIdentity returns false until another sign-in caches the derived
// key again.
void AuthManager::clearCachedPasswordKey() { cachedPasswordDerivedKey_.reset(); }

int AuthManager::secondsUntilNextLoginAttemptAllowed() const { return lockout_.secondsUntilNextAttemptAllowed(); }

// Two-factor failures count in the same lockout record as wrong passwords; the result says whether
// the failure was stored.
bool AuthManager::recordTwoFactorFailure() const { return lockout_.recordFailure(); }

void AuthManager::recordTwoFactorSuccess() const { lockout_.recordSuccess(); }

}  // namespace dorvex::core
