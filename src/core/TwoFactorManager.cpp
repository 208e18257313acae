/*
 * Keeps the two-factor state in a sealed, authenticated settings file at path_, and enable or
 * disable transitions in a second sealed journal beside it. Each operation reads the file afresh
 * through readSettings, changes a Settings value, and writes it back whole through writeSettings.
 * The TOTP secret is stored only wrapped under the caller's password key, with associated data
 * made of a fixed label followed by the stored salt. A transition runs in order:
 * beginConfirmEnable or beginDisable writes the journal, markPendingTransitionVaultRekeyed sets
 * its flag, and commitPendingTransition installs the journal's settings and then retires the
 * journal.
 */
#include "core/TwoFactorManager.h"

#include "core/Clock.h"
#include "core/KeyJournal.h"
#include "core/SealedFile.h"
#include "core/Totp.h"
#include "crypto/AeadCipher.h"
#include "crypto/PasswordHasher.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QtDebug>

#include <algorithm>
#include <cstring>
#include <utility>

namespace dorvex::core {

namespace {

using crypto::KeyWrap;
using crypto::SecureBuffer;

// Every wrap and unwrap puts this label ahead of the salt in the associated data, so a wrapped
// secret is tied to both.
constexpr char kWrapLabel[] = "murravo.2fa.wrappedSecret.v1";
constexpr char kVaultKeyContext[] = "murravo.2fa.vault-key.v1";

std::vector<unsigned char> wrapAssociatedData(const std::vector<unsigned char>& salt)
{
    // sizeof counts the terminating NUL, which is left out. The label is 28 bytes, so a 16-byte
    // salt would give 44 bytes of associated data.
    const std::size_t labelBytes = sizeof(kWrapLabel) - 1;
    std::vector<unsigned char> ad(labelBytes + salt.size());
    std::memcpy(ad.data(), kWrapLabel, labelBytes);
    // An empty vector may return a null data(), so the copy is skipped rather than passing it to
    // memcpy.
    if (!salt.empty())
        std::memcpy(ad.data() + labelBytes, salt.data(), salt.size());
    return ad;
}

QString toBase64(const std::vector<unsigned char>& bytes)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64());
}

std::vector<unsigned char> fromBase64(const QJsonValue& value)
{
    // A missing or non-string member becomes an empty string and so an empty vector, which is how
    // absent secrets and salts read back.
    const QByteArray bytes = QByteArray::fromBase64(value.toString().toLatin1());
    return {bytes.begin(), bytes.end()};
}

// The settings' members of the file and of the journal, which carries them whole.
void insertSettings(QJsonObject& o, const TwoFactorManager::Settings& settings)
{
    o.insert(QStringLiteral("enabled"), settings.enabled);
    o.insert(QStringLiteral("wrappedSecret"), toBase64(settings.wrappedSecret));
    o.insert(QStringLiteral("pendingWrappedSecret"), toBase64(settings.pendingWrappedSecret));
    o.insert(QStringLiteral("lastVerifiedCounter"), static_cast<qint64>(settings.lastVerifiedCounter));
    o.insert(QStringLiteral("wrapSalt"), toBase64(settings.wrapSalt));
}

TwoFactorManager::Settings settingsOf(const QJsonObject& o)
{
    TwoFactorManager::Settings settings;
    settings.enabled = o.value(QStringLiteral("enabled")).toBool(false);
    settings.wrappedSecret = fromBase64(o.value(QStringLiteral("wrappedSecret")));
    settings.pendingWrappedSecret = fromBase64(o.value(QStringLiteral("pendingWrappedSecret")));
    const QJsonValue counter = o.value(QStringLiteral("lastVerifiedCounter"));
    // Anything but a JSON number reads as -1, meaning no code was accepted yet, so any matched
    // counter of 0 or more passes the replay check.
    settings.lastVerifiedCounter = counter.isDouble() ? counter.toInteger(-1) : -1;
    settings.wrapSalt = fromBase64(o.value(QStringLiteral("wrapSalt")));
    return settings;
}

}  // namespace

TwoFactorManager::TwoFactorManager(QString path) : path_(std::move(path)) {}

bool TwoFactorManager::readSettings(Settings& settings) const
{
    // Any status other than Ok returns false and leaves the caller's settings untouched.
    const SealedReadResult read = SealedFile::readAuthenticated(path_, SealedKeySource::Load);
    if (read.status != SealedReadStatus::Ok)
        return false;
    settings = settingsOf(read.object);
    return true;
}

bool TwoFactorManager::writeSettings(const Settings& settings) const
{
    QJsonObject o;
    insertSettings(o, settings);
    return SealedFile::writeAuthenticated(path_, o);
}

bool TwoFactorManager::isEnabled() const
{
    Settings s;
    return readSettings(s) && s.enabled;
}

TwoFactorManager::State TwoFactorManager::state() const
{
    Settings s;
    if (readSettings(s))
        return s.enabled ? State::On : State::Off;
    const QFileInfo file(path_);
    // A missing path reads as Off, but a present file that fails to read, or a dangling link, is
    // Unreadable.
    return file.exists() || file.isSymLink() ? State::Unreadable : State::Off;
}

std::vector<unsigned char> TwoFactorManager::wrapSalt() const
{
    Settings s;
    // An unreadable file gives an empty salt.
    return readSettings(s) ? s.wrapSalt : std::vector<unsigned char>{};
}

std::optional<QString> TwoFactorManager::beginEnrollment(const SecureBuffer& passwordKey, const QString& accountName,
                                                         const QString& issuer)
{
    Settings s;
    // An unreadable file is replaced by defaults, so enrolling then overwrites whatever it held.
    if (!readSettings(s))
        s = Settings{};
    // Each enrolment draws a new salt, and the pending secret is wrapped under it.
    s.wrapSalt = crypto::PasswordHasher::generateSalt();
    const SecureBuffer secret = Totp::generateSecret();
    s.pendingWrappedSecret = wrapSecretFor(passwordKey, secret, s.wrapSalt);
    if (!writeSettings(s))
        return std::nullopt;
    // The URI carrying the plain secret is returned only after its wrapped form was persisted.
    return Totp::otpauthUri(secret, accountName, issuer);
}

// Writes defaults: off, both wrapped secrets and the salt emptied, and the counter back to -1.
bool TwoFactorManager::disable() { return writeSettings(Settings{}); }

std::optional<SecureBuffer> TwoFactorManager::unwrapWith(const SecureBuffer& passwordKey,
                                                         const std::vector<unsigned char>& wrapped,
                                                         const std::vector<unsigned char>& salt)
{
    // A key of the wrong size fails here, before KeyWrap is reached.
    if (passwordKey.size() != crypto::AeadCipher::kKeyBytes)
        return std::nullopt;
    return KeyWrap::unwrap(passwordKey, wrapped, wrapAssociatedData(salt));
}

bool TwoFactorManager::verifyLoginCode(const SecureBuffer& passwordKey, const QString& code) const
{
    Settings s;
    if (!readSettings(s) || !s.enabled || s.wrappedSecret.empty())
        return false;
    const std::optional<SecureBuffer> secret = unwrapWith(passwordKey, s.wrappedSecret, s.wrapSalt);
    if (!secret)
        return false;
    const std::optional<unsigned long long> counter =
        Totp::matchedCounter(*secret, code, Clock::nowSecsSinceEpoch(), kPeriodSeconds, kDigits, kWindow);
    if (!counter)
        return false;
    const auto matched = static_cast<std::int64_t>(*counter);
    // Replay guard: with lastVerifiedCounter 100, a code matching counter 100 is refused, while
    // 101 is accepted and stored.
    if (matched <= s.lastVerifiedCounter)
        return false;
    s.lastVerifiedCounter = matched;
    if (!writeSettings(s)) {
        qWarning("TwoFactorManager::verifyLoginCode: failed to persist the burned TOTP counter -- refusing this "
                 "login rather than risk the code being replayable.");
        return false;
    }
    return true;
}

std::optional<SecureBuffer> TwoFactorManager::unwrapEnabledSecret(const SecureBuffer& passwordKey) const
{
    Settings s;
    if (!readSettings(s) || !s.enabled || s.wrappedSecret.empty())
        return std::nullopt;
    // Uses the stored salt, the same one the secret was wrapped under.
    return unwrapWith(passwordKey, s.wrappedSecret, s.wrapSalt);
}

std::optional<SecureBuffer> TwoFactorManager::vaultKeyForEnabledSecret(const SecureBuffer& passwordKey) const
{
    const std::optional<SecureBuffer> secret = unwrapEnabledSecret(passwordKey);
    if (!secret)
        return std::nullopt;
    // The vault key depends on both the password key and the secret, so neither one alone gives
    // it.
    return combineForVaultKey(passwordKey, *secret);
}

bool TwoFactorManager::restoreFromSecret(const SecureBuffer& passwordKey, const SecureBuffer& secret)
{
    Settings s;
    s.enabled = true;
    // A fresh salt, and no pending enrolment, because the other members keep their defaults.
    s.wrapSalt = crypto::PasswordHasher::generateSalt();
    s.wrappedSecret = wrapSecretFor(passwordKey, secret, s.wrapSalt);
    // No code has been accepted for the restored secret yet.
    s.lastVerifiedCounter = -1;
    return writeSettings(s);
}

bool TwoFactorManager::commitRewrappedSecret(const std::vector<unsigned char>& wrapped)
{
    Settings s;
    if (!readSettings(s) || !s.enabled)
        return false;
    // The salt is left as stored, so the caller must have wrapped these bytes under the current
    // wrapSalt(), or later unwraps fail.
    s.wrappedSecret = wrapped;
    return writeSettings(s);
}

bool TwoFactorManager::readPendingTransition(PendingTransition& out) const
{
    const SealedReadResult read = SealedFile::readAuthenticated(transitionJournalPath(), SealedKeySource::GetOrCreate);
    if (!read.ok())
        return false;
    out = PendingTransition{};
    out.vaultRekeyed = read.object.value(QStringLiteral("vaultRekeyed")).toBool(false);
    bool parsed = false;
    // The generation is stored as a decimal string, because JSON numbers are doubles and lose
    // precision above 2^53. A missing or unparsable value reads as 0.
    const qulonglong generation =
        read.object.value(QStringLiteral("vaultGenerationAtStart")).toString().toULongLong(&parsed, 10);
    out.vaultGenerationAtStart = parsed ? generation : 0;
    out.settings = settingsOf(read.object);
    return true;
}

bool TwoFactorManager::writePendingTransition(const PendingTransition& transition) const
{
    QJsonObject o;
    o.insert(QStringLiteral("vaultRekeyed"), transition.vaultRekeyed);
    o.insert(QStringLiteral("vaultGenerationAtStart"), QString::number(transition.vaultGenerationAtStart));
    insertSettings(o, transition.settings);
    return SealedFile::writeAuthenticated(transitionJournalPath(), o);
}

std::optional<SecureBuffer> TwoFactorManager::beginConfirmEnable(const SecureBuffer& passwordKey, const QString& code,
                                                                 unsigned long long vaultGenerationAtStart)
{
    Settings s;
    // Works only with a pending enrolment from beginEnrollment.
    if (!readSettings(s) || s.pendingWrappedSecret.empty())
        return std::nullopt;
    const std::optional<SecureBuffer> secret = unwrapWith(passwordKey, s.pendingWrappedSecret, s.wrapSalt);
    if (!secret)
        return std::nullopt;
    const std::optional<unsigned long long> counter =
        Totp::matchedCounter(*secret, code, Clock::nowSecsSinceEpoch(), kPeriodSeconds, kDigits, kWindow);
    if (!counter)
        return std::nullopt;
    PendingTransition transition;
    transition.vaultGenerationAtStart = vaultGenerationAtStart;
    // The stored salt is kept, since the pending secret was wrapped under it.
    transition.settings = s;
    transition.settings.enabled = true;
    transition.settings.wrappedSecret = s.pendingWrappedSecret;
    transition.settings.pendingWrappedSecret.clear();
    // The confirming code is used up as a sign-in code is, so it cannot sign in within its window.
    transition.settings.lastVerifiedCounter = std::max(s.lastVerifiedCounter, static_cast<std::int64_t>(*counter));
    // The vault key is handed out only once the journal records the transition, so a re-key never
    // happens without a record.
    if (!writePendingTransition(transition))
        return std::nullopt;
    return combineForVaultKey(passwordKey, *secret);
}

bool TwoFactorManager::beginDisable(unsigned long long vaultGenerationAtStart)
{
    Settings s;
    // An unreadable file gives defaults, so the journal then holds an empty, disabled state.
    if (!readSettings(s))
        s = Settings{};
    PendingTransition transition;
    transition.vaultGenerationAtStart = vaultGenerationAtStart;
    transition.settings = s;
    // Only the flag changes; the wrapped secret, salt and counter are carried into the journal as
    // they are.
    transition.settings.enabled = false;
    return writePendingTransition(transition);
}

bool TwoFactorManager::markPendingTransitionVaultRekeyed()
{
    PendingTransition transition;
    if (!readPendingTransition(transition))
        return false;
    // Read-modify-write of the journal, so everything else in it stays as beginConfirmEnable or
    // beginDisable wrote it.
    transition.vaultRekeyed = true;
    return writePendingTransition(transition);
}

bool TwoFactorManager::hasPendingTransition() const
{
    PendingTransition transition;
    return readPendingTransition(transition);
}

bool TwoFactorManager::pendingTransitionIsVaultRekeyed(std::optional<unsigned long long> currentGeneration) const
{
    PendingTransition transition;
    return readPendingTransition(transition) && journalShowsRekeyed(transition.vaultRekeyed, transition.vaultGenerationAtStart, currentGeneration);
}

bool TwoFactorManager::commitPendingTransition()
{
    PendingTransition transition;
    if (!readPendingTransition(transition))
        return false;
    // The settings are written before the journal is retired. If the write fails, the journal
    // stays and can be committed again.
    if (!writeSettings(transition.settings))
        return false;
    // The commit counts as done even if retirement fails; the failure is recorded in
    // transitionJournalUncleared_.
    retireTransitionJournal("completed");
    return true;
}

bool TwoFactorManager::abandonPendingTransition() { return retireTransitionJournal("abandoned"); }

bool TwoFactorManager::retireTransitionJournal(const char* which)
{
    const QString path = transitionJournalPath();
    const JournalRetirement retired = retireJournal(path);
    if (!retired.erased) {
        qWarning("TwoFactorManager: failed to securely erase the %s transition file at %s -- the wrapped two-factor "
                 "secret it held may still be recoverable from disk.",
                 which, path.toUtf8().constData());
    }
    // Overwritten on every retirement, so the flag reflects only the latest attempt.
    transitionJournalUncleared_ = !retired.gone;
    return retired.gone;
}

SecureBuffer TwoFactorManager::combineForVaultKey(const SecureBuffer& passwordKey, const SecureBuffer& secret)
{
    // Always yields a 32-byte key.
    return crypto::KeyCombiner::combine(passwordKey, secret, std::string(kVaultKeyContext), 32);
}

std::vector<unsigned char> TwoFactorManager::wrapSecretFor(const SecureBuffer& passwordKey, const SecureBuffer& secret,
                                                           const std::vector<unsigned char>& salt)
{
    // Uses the same associated data as unwrapWith, so unwrapping needs the salt that was passed
    // here.
    return KeyWrap::wrap(passwordKey, secret, wrapAssociatedData(salt));
}

}  // namespace dorvex::core
