// Whole passes of the session flow, with the real dialogs driven by object name.
#include "SessionFixture.h"

#include "core/AtomicFile.h"
#include "core/SecureErase.h"
#include "core/Totp.h"
#include "crypto/AeadCipher.h"
#include "ui/FirstRunWizard.h"
#include "ui/LoginDialog.h"
#include "ui/MainWindow.h"
#include "ui/TwoFactorPromptDialog.h"
#include "vault/FileBlockStore.h"

#include <QAction>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QUrlQuery>

#include <limits>
#include <memory>

using namespace session_test;
using dorvex::crypto::SecureBuffer;
using dorvex::core::AtomicFile;
using dorvex::core::SecureErase;
using dorvex::core::Totp;
using dorvex::core::TwoFactorManager;
using dorvex::vault::VaultContainer;

namespace {

// Signs in with `password` at the next login dialog.
void signInWith(const QString& password)
{
    // The handler runs when a LoginDialog appears and drives it by object name. If a widget is
    // renamed, findChild returns null and this dereference crashes instead of failing an
    // expectation.
    dorvex::test::whenShown<LoginDialog>([password](LoginDialog* login) {
        login->findChild<QLineEdit*>(QStringLiteral("loginPasswordEdit"))->setText(password);
        login->findChild<QPushButton*>(QStringLiteral("loginUnlockButton"))->click();
    });
}

// What the main window showed when it appeared; then it is closed or signed out of.
struct WindowSeen {
    // Set only by noteWindow, so a false value after the pass means no main window was ever shown.
    bool shown = false;
    // Whether the window held an open container when it appeared, not later.
    bool hasVault = false;
    // The first-column text of each row of "vaultTable", in row order; left empty when the table
    // is absent.
    QStringList names;
};

// Records the window's state at the moment it is shown, before the deferred close or sign-out
// changes it.
void noteWindow(WindowSeen& seen, MainWindow* window)
{
    seen.shown = true;
    seen.hasVault = window->container() != nullptr;
    // The loop assumes each row has an item in column 0, which holds for a table filled by the
    // window.
    if (auto* table = window->findChild<QTableWidget*>(QStringLiteral("vaultTable")))
        for (int row = 0; row < table->rowCount(); ++row)
            seen.names << table->item(row, 0)->text();
}

// Shared ownership lets the handler, which runs during the pass, write results that the test reads
// after the pass returns.
std::shared_ptr<WindowSeen> whenMainWindow(bool signOut)
{
    auto seen = std::make_shared<WindowSeen>();
    dorvex::test::whenShown<MainWindow>([seen, signOut](MainWindow* window) {
        noteWindow(*seen, window);
        // Deferring with a zero-delay single shot lets the window finish showing before it is
        // closed. Using the window as context object means Qt drops the callback if the window is
        // destroyed first.
        QTimer::singleShot(0, window, [window, signOut] {
            if (signOut) {
                // The user's own way out: File > Sign Out, answered Yes.
                answerNextMessage(QMessageBox::Yes);
                window->findChild<QAction*>(QStringLiteral("signOutAction"))->trigger();
            } else {
                // A plain close ends the pass with an exit code, so runPass returns false. Signing
                // out instead makes it return true.
                window->close();
            }
        });
    });
    return seen;
}

// Every file below `dir` with its bytes, to show that a refusal changed nothing.
SecureBuffer secretOf(const QString& uri)
{
    // Pulls the "secret" query item from the enrolment URI and base32-decodes it. A failed decode
    // records a test failure and yields an empty buffer, which callers check with empty().
    auto decoded = Totp::base32Decode(QUrlQuery(QUrl(uri)).queryItemValue(QStringLiteral("secret")));
    EXPECT_TRUE(decoded);
    return decoded ? std::move(*decoded) : SecureBuffer();
}

// Adds account-missing expectations and two-factor set-up helpers to the shared fixture.
class SessionFlowTest : public SessionTest {
protected:
    // The account file alone is gone, as when it was deleted by hand.
    static void removeAccount(SessionFlowTest& t) { ASSERT_TRUE(QFile::remove(t.dataDir + QStringLiteral("/identity.dat"))); }
    // The four account-missing cases in StartUpRefusalsChangeNoFile compare against this title and
    // this text prefix.
    static QString accountMissingTitle() { return QStringLiteral("Murravo - Account Missing"); }
    static QString accountMissingText()
    {
        return QStringLiteral("Murravo's account file (identity.dat) is missing, but a vault exists.");
    }

    // Turns two-factor authentication on as a finished enrolment leaves it; returns the secret.
    SecureBuffer enableTwoFactor(const SecureBuffer& passwordKey)
    {
        // Enrolment leaves the wrapped secret only as pending. The steps below move it to the
        // active slot, as a verified code would, without driving the enrolment dialog.
        auto uri = twoFactor->beginEnrollment(passwordKey, QStringLiteral("alice"), QStringLiteral("Murravo"));
        EXPECT_TRUE(uri);
        if (!uri)
            return {};
        // readSettings, then writeSettings, changes only the two secret fields and the flag. Every
        // other stored setting is written back unchanged.
        TwoFactorManager::Settings s;
        EXPECT_TRUE(twoFactor->readSettings(s));
        s.enabled = true;
        s.wrappedSecret = s.pendingWrappedSecret;
        s.pendingWrappedSecret.clear();
        EXPECT_TRUE(twoFactor->writeSettings(s));
        // The secret comes from the URI, not from the stored record, so it matches what an
        // authenticator app would have been given.
        return secretOf(*uri);
    }

    // An account with two-factor authentication on and its vault keyed with the combined key;
    // returns the secret.
    SecureBuffer createTwoFactorAccountAndVault()
    {
        // The identity is created first because the secret is wrapped under the password key it
        // returns.
        auto passwordKey = auth->createIdentity(QStringLiteral("alice"), kPassword.toStdString());
        EXPECT_TRUE(passwordKey);
        if (!passwordKey)
            return {};
        SecureBuffer secret = enableTwoFactor(*passwordKey);
        // The vault is keyed with the password key combined with the secret. The identity's
        // binding below uses the password key alone, so signing in needs both the password and a
        // code.
        const SecureBuffer combined = TwoFactorManager::combineForVaultKey(*passwordKey, secret);
        auto container =
            dorvex::app::openOrCreateVault(*storage, vaultPath(), combined, kMachine, *guard, QString(), nullptr);
        EXPECT_NE(container, nullptr);
        if (!container)
            return {};
        EXPECT_TRUE(auth->bindVaultKeyToVaultIdentity(*passwordKey, container->vaultId()));
        EXPECT_TRUE(storage->setBoundVaultId(container->vaultId()));
        return secret;
    }

    QString codeNow(const SecureBuffer& secret) const
    {
        // Uses the frozen clock: 1'900'000'000'000 ms is 1'900'000'000 s, which falls in 30-second
        // step 63'333'333. Every call in a test therefore yields the same 6-digit code the session
        // computes.
        return Totp::generateTotp(secret, g_nowMs / 1000, 30, 6);
    }
};

}  // namespace

// Drives the real first-run wizard through three rejected attempts and then one valid attempt.
TEST_F(SessionFlowTest, FirstRunCreatesTheAccountAndABoundVault)
{
    QStringList errors;
    // The three line edits are taken by position as user, password and confirmation. An ASSERT
    // inside the lambda returns only from the lambda.
    dorvex::test::whenShown<FirstRunWizard>([&errors](FirstRunWizard* wizard) {
        const QList<QLineEdit*> edits = wizard->findChildren<QLineEdit*>();
        ASSERT_EQ(edits.size(), 3);
        auto* create = wizard->findChild<QPushButton*>(QStringLiteral("firstRunCreateButton"));
        auto* error = wizard->findChild<QLabel*>(QStringLiteral("firstRunErrorLabel"));
        // Each attempt breaks exactly one rule: an empty username, a short password, and a
        // confirmation that differs by one trailing character.
        const struct {
            QString user, pass, confirm;
        } attempts[] = {
            {QString(), kPassword, kPassword},
            {QStringLiteral("alice"), QStringLiteral("short"), QStringLiteral("short")},
            {QStringLiteral("alice"), kPassword, kPassword + QStringLiteral("x")},
        };
        for (const auto& attempt : attempts) {
            edits[0]->setText(attempt.user);
            edits[1]->setText(attempt.pass);
            edits[2]->setText(attempt.confirm);
            create->click();
            // The error label is read right after the click, which relies on the wizard validating
            // synchronously inside the click.
            errors << error->text();
            // A refused attempt must leave the wizard open so the next attempt can be typed.
            ASSERT_TRUE(wizard->isVisible());
        }
        // The fourth, valid attempt closes the wizard and lets the pass go on to the main window.
        edits[0]->setText(QStringLiteral("alice"));
        edits[1]->setText(kPassword);
        edits[2]->setText(kPassword);
        create->click();
    });
    auto window = whenMainWindow(false);

    // The main window is closed rather than signed out of, so the pass ends with an exit code and
    // no second sign-in.
    EXPECT_FALSE(runPass());
    ASSERT_EQ(errors.size(), 3);
    EXPECT_EQ(errors[0], QStringLiteral("Choose a username."));
    // The short-password text is only required to be non-empty, since its wording is not fixed
    // here.
    EXPECT_FALSE(errors[1].isEmpty());
    EXPECT_EQ(errors[2], QStringLiteral("Passwords do not match."));
    EXPECT_TRUE(window->shown);
    EXPECT_TRUE(window->hasVault);
    EXPECT_TRUE(auth->identityExists());

    // peekVaultId reads the id from the vault file without opening the vault.
    const QString vaultId = VaultContainer::peekVaultId(vaultPath());
    ASSERT_FALSE(vaultId.isEmpty());
    EXPECT_EQ(storage->boundVaultId(), vaultId);
    EXPECT_TRUE(storage->boundVaultIdRecorded());
    // The identity's key is bound to the vault: it signs in against that id and no other.
    auto key = auth->login(kPassword.toStdString(), true, vaultId, nullptr, nullptr);
    EXPECT_TRUE(key);
    // Changes the first two characters so the id always differs. A first character of 'a' becomes
    // 'b', and any other becomes 'a'. For example, "3f…" turns into "aa…" and "ab…" turns into
    // "ba…".
    QString otherId = vaultId;
    otherId[0] = otherId[0] == QLatin1Char('a') ? QLatin1Char('b') : QLatin1Char('a');
    otherId[1] = otherId[1] == QLatin1Char('a') ? QLatin1Char('b') : QLatin1Char('a');
    EXPECT_FALSE(auth->login(kPassword.toStdString(), true, otherId, nullptr, nullptr));
}

TEST_F(SessionFlowTest, SignOutLeadsToASecondPassThatSignsInWithThePassword)
{
    // The container opened in the inner block is destroyed at its closing brace, which closes the
    // vault. Otherwise the session would find the file held, as
    // VaultHeldByAnotherStoreIsUnavailableWithTheLockText shows.
    const SecureBuffer key = createAccountAndVault();
    {
        auto container = reopen(key);
        ASSERT_NE(container, nullptr);
        // The source file lives in its own scratch folder so the data folder holds only what the
        // program writes.
        const QString source = dorvex::test::makeScratchDir() + QStringLiteral("/a.txt");
        writeFile(source, "kept across passes");
        ASSERT_TRUE(container->importFile(source, QStringLiteral("a.txt")));
    }
    signInWith(kPassword);
    auto first = whenMainWindow(true);
    // Signing out ends the first pass without an exit code, so runPass is true and the loop would
    // sign in again.
    EXPECT_TRUE(runPass());
    EXPECT_EQ(first->names, QStringList{QStringLiteral("a.txt")});

    QString error;
    // The second login first types a wrong password and reads the error while the dialog stays up,
    // then types the right one in the same dialog.
    dorvex::test::whenShown<LoginDialog>([&error](LoginDialog* login) {
        login->findChild<QLineEdit*>(QStringLiteral("loginPasswordEdit"))->setText(QStringLiteral("Wrong-Pass-99!"));
        login->findChild<QPushButton*>(QStringLiteral("loginUnlockButton"))->click();
        error = login->findChild<QLabel*>(QStringLiteral("loginErrorLabel"))->text();
        login->findChild<QLineEdit*>(QStringLiteral("loginPasswordEdit"))->setText(kPassword);
        login->findChild<QPushButton*>(QStringLiteral("loginUnlockButton"))->click();
    });
    auto second = whenMainWindow(false);
    EXPECT_FALSE(runPass());
    EXPECT_FALSE(error.isEmpty());
    // The file imported before the first pass is still listed, so signing out did not lose vault
    // contents.
    EXPECT_EQ(second->names, QStringList{QStringLiteral("a.txt")});
}

TEST_F(SessionFlowTest, CancellingTheLoginEndsTheProgram)
{
    (void)createAccountAndVault();
    // Rejecting the login ends the pass with an exit code rather than asking again.
    dorvex::test::whenShown<LoginDialog>([](LoginDialog* login) { login->reject(); });
    EXPECT_FALSE(runPass());
}

TEST_F(SessionFlowTest, TwoFactorCodeOpensTheVaultWithTheCombinedKey)
{
    const SecureBuffer secret = createTwoFactorAccountAndVault();
    ASSERT_FALSE(secret.empty());
    signInWith(kPassword);
    const QString rightCode = codeNow(secret);
    // Picks a code guaranteed to differ from the right one: "111111" when the right code happens
    // to be "000000", otherwise "000000".
    const QString wrongCode = rightCode == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    QString wrongError;
    bool stayedOpen = false;
    // Capturing by reference is sound here because the handler runs inside runPass, while these
    // locals are still alive.
    dorvex::test::whenShown<TwoFactorPromptDialog>([&](TwoFactorPromptDialog* prompt) {
        auto* edit = prompt->findChild<QLineEdit*>(QStringLiteral("twoFactorPromptCodeEdit"));
        auto* verify = prompt->findChild<QPushButton*>(QStringLiteral("twoFactorPromptVerifyButton"));
        edit->setText(wrongCode);
        verify->click();
        wrongError = prompt->findChild<QLabel*>(QStringLiteral("twoFactorPromptErrorLabel"))->text();
        // Sampled right after the wrong code, this shows a refused code leaves the prompt open for
        // another try.
        stayedOpen = prompt->isVisible();
        edit->setText(rightCode);
        verify->click();
    });
    auto window = whenMainWindow(false);
    EXPECT_FALSE(runPass());
    EXPECT_TRUE(stayedOpen);
    EXPECT_FALSE(wrongError.isEmpty());
    EXPECT_TRUE(window->shown);
    // An open container proves the vault accepted the combined key derived from the right code.
    EXPECT_TRUE(window->hasVault);
}

TEST_F(SessionFlowTest, CancellingTheTwoFactorPromptEndsTheProgram)
{
    const SecureBuffer key = createAccountAndVault();
    (void)enableTwoFactor(key);
    signInWith(kPassword);
    // Rejecting the two-factor prompt ends the program even though the password was right.
    dorvex::test::whenShown<TwoFactorPromptDialog>([](TwoFactorPromptDialog* prompt) { prompt->reject(); });
    EXPECT_FALSE(runPass());
}

TEST_F(SessionFlowTest, StartUpRefusalsChangeNoFile)
{
    // One start-up refusal per entry. arrange damages the state that createAccountAndVault left,
    // and the rest is checked the same way for each entry.
    struct Case {
        const char* name;
        std::function<void(SessionFlowTest&)> arrange;
        QString title;
        QString textStart;
        // Defaults to 0; only the unfinished-key-change entry expects 1.
        int exitCode = 0;  // of the program
    } const cases[] = {
        {"vault replaced by another",
         [](SessionFlowTest& t) {
             // A fresh vault is created at the same path under another key. Its id is not the one
             // bound in the configuration, which is what the expected mismatch text reports.
             QFile::remove(t.vaultPath());
             const SecureBuffer other = dorvex::crypto::SecureBuffer(32);
             auto replacement = VaultContainer::create(std::make_unique<dorvex::vault::FileBlockStore>(t.vaultPath()),
                                                       other, kMachine);
             ASSERT_NE(replacement, nullptr);
         },
         QStringLiteral("Murravo - Vault Identity Mismatch"),
         QStringLiteral("The vault file at this location does not match the one Murravo's configuration expects.")},
        {"vault missing with a recorded binding", [](SessionFlowTest& t) { QFile::remove(t.vaultPath()); },
         QStringLiteral("Murravo - Vault Identity Mismatch"),
         QStringLiteral("The vault file at this location does not match")},
        {"binding cleared but recorded",
         [](SessionFlowTest& t) {
             // Clears the stored id while keeping the flag that says an id was recorded, an
             // inconsistent pair the start must refuse.
             dorvex::vault::StorageConfig::Settings s;
             ASSERT_TRUE(t.storage->loadForWrite(s));
             s.boundVaultId.clear();
             s.boundVaultIdRecorded = true;
             ASSERT_TRUE(t.storage->writeSettings(s));
         },
         QStringLiteral("Murravo - Vault Identity Mismatch"),
         QStringLiteral("The vault file at this location does not match")},
        // Without the account the vault can never be opened: no new account is offered over it.
        {"account file deleted beside its bound vault", [](SessionFlowTest& t) { removeAccount(t); },
         accountMissingTitle(), accountMissingText()},
        {"account file deleted, vault without a binding",
         [](SessionFlowTest& t) {
             removeAccount(t);
             ASSERT_TRUE(QFile::remove(t.dataDir + QStringLiteral("/storage.dat")));
         },
         accountMissingTitle(), accountMissingText()},
        {"account file deleted, only the binding left",
         [](SessionFlowTest& t) {
             removeAccount(t);
             ASSERT_TRUE(QFile::remove(t.vaultPath()));
         },
         accountMissingTitle(), accountMissingText()},
        {"account file deleted, vault at the configured location without a binding",
         [](SessionFlowTest& t) {
             removeAccount(t);
             // Moves the vault to another folder, points the container configuration there and
             // clears the binding. The ASSERT checks that resolveContainerPath now yields the
             // moved path.
             const QString moved = dorvex::test::makeScratchDir() + QStringLiteral("/vault.drvx");
             ASSERT_TRUE(QFile::rename(t.vaultPath(), moved));
             dorvex::vault::StorageConfig::ContainerConfig config;
             config.overrideDirectory = QFileInfo(moved).absolutePath();
             ASSERT_TRUE(t.storage->setContainerConfig(config));
             ASSERT_TRUE(t.storage->clearBoundVaultId());
             ASSERT_EQ(t.vaultPath(), moved);
         },
         accountMissingTitle(), accountMissingText()},
        // A password change that never re-keyed the vault: the start abandons it, and nothing can
        // erase, remove or replace its journal. Were the vault opened, a later import would raise
        // its generation and the next start would install the journal's key, which the vault never got.
        {"a key change that the start abandons but cannot clear away",
         [](SessionFlowTest& t) {
             // The change is begun against the vault's real id and generation with a random new
             // key, but the vault is never re-keyed.
             const QString vaultId = VaultContainer::peekVaultId(t.vaultPath());
             const std::optional<quint64> generation = VaultContainer::peekGenerationCounter(t.vaultPath());
             ASSERT_TRUE(generation);
             ASSERT_TRUE(t.auth->beginCommitPasswordChange(dorvex::crypto::AeadCipher::generateKey(),
                                                           "Battery-Staple-77?", vaultId, *generation, {}));
             const QString journal = t.auth->passwordChangeJournalPath();
             // AtomicFile steps on the journal are allowed only to open and read; steps on any
             // other path proceed. Every SecureErase step returns false, so the journal can be
             // read but neither replaced nor erased.
             AtomicFile::setStepHook([journal](AtomicFile::Step step, const QString& path, int) {
                 return step == AtomicFile::Step::Open || step == AtomicFile::Step::Read || path != journal;
             });
             SecureErase::stepHook = [](SecureErase::Step) { return false; };
         },
         QStringLiteral("Murravo - Unfinished Key Change"),
         QStringLiteral("Murravo could not clear away an unfinished password or two-factor change in its data "
                        "folder"),
         1},
    };
    // SCOPED_TRACE labels any failure with the case name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp gives each case a new scratch folder and managers, and clears the
        // hooks the previous case armed.
        TearDown();
        SetUp();
        (void)createAccountAndVault();
        c.arrange(*this);
        // Taken after arrange, so the moved-vault case snapshots the folder the vault now lives
        // in.
        const QString vaultDir = QFileInfo(vaultPath()).absolutePath();
        const auto before = snapshot(dataDir);
        const auto vaultDirBefore = snapshot(vaultDir);
        // The first dialog is noted, whatever it is: the refusal, or a sign-in or wizard that
        // should never have come.
        auto seen = std::make_shared<MessageSeen>();
        // Any dialog is noted and rejected. An unexpected login or wizard therefore shows up as a
        // wrong title instead of hanging the pass.
        dorvex::test::whenShown<QDialog>([seen](QDialog* dialog) {
            seen->shown = true;
            seen->title = dialog->windowTitle();
            if (auto* box = qobject_cast<QMessageBox*>(dialog))
                seen->text = box->text();
            dialog->reject();
        });
        // Every case must end the program with an exit code; a nullopt would mean a sign-in was
        // offered again.
        EXPECT_EQ(passEnd(), std::optional<int>(c.exitCode));
        EXPECT_TRUE(seen->shown);
        EXPECT_EQ(seen->title, c.title) << seen->title.toStdString();
        EXPECT_TRUE(seen->text.startsWith(c.textStart)) << seen->text.toStdString();
        // Comparing whole snapshots catches files that were created or removed as well as changed
        // bytes.
        EXPECT_EQ(snapshot(dataDir), before);
        EXPECT_EQ(snapshot(vaultDir), vaultDirBefore);
    }
}

TEST_F(SessionFlowTest, VaultHeldByAnotherStoreIsUnavailableWithTheLockText)
{
    (void)createAccountAndVault();
    // Holding the vault through a second FileBlockStore makes the session's own open fail while
    // the login succeeds.
    dorvex::vault::FileBlockStore holder(vaultPath());
    ASSERT_TRUE(holder.open());
    signInWith(kPassword);
    auto seen = answerNextMessage(QMessageBox::Ok);
    // After the message is answered, the pass ends with an exit code rather than offering the
    // login again.
    EXPECT_FALSE(runPass());
    EXPECT_EQ(seen->title, QStringLiteral("Vault Unavailable"));
    EXPECT_EQ(seen->text, QStringLiteral("The vault file appears to be open already -- either in another Murravo "
                                         "window, or in a previous session that hasn't finished closing yet. Wait a "
                                         "few seconds and try again."));
}

TEST_F(SessionFlowTest, DamagedNewestSavedStateOpensThePreviousOneWithAWarning)
{
    const SecureBuffer key = createAccountAndVault();
    {
        auto container = reopen(key);
        ASSERT_NE(container, nullptr);
        const QString dir = dorvex::test::makeScratchDir();
        // Each import saves a new generation. The vault left by createAccountAndVault plus these
        // two imports reaches generation 3, as the ASSERT below checks.
        for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")}) {
            writeFile(dir + QLatin1Char('/') + name, name.toUtf8());
            ASSERT_TRUE(container->importFile(dir + QLatin1Char('/') + name, name));
            // As the main window's timer records every generation while the session runs.
            ASSERT_TRUE(guard->checkAndAdvance(container->vaultId(), container->generationCounter(), false, nullptr));
        }
        // This check confirms that, after the two imports, the vault stands at generation 3.
        ASSERT_EQ(container->generationCounter(), 3u);
    }
    // Generation 3's index lives in slot 0; one byte of it goes bad.
    QByteArray bytes = readFile(vaultPath());
    // XOR with nonzero 0x5A always changes the byte at offset 232, which damages the newest saved
    // state while the previous one stays readable.
    bytes[192 + 40] = static_cast<char>(bytes[192 + 40] ^ 0x5A);
    writeFile(vaultPath(), bytes);

    signInWith(kPassword);
    auto warning = std::make_shared<MessageSeen>();
    auto window = std::make_shared<WindowSeen>();
    // The warning box is found among the top-level widgets because it is visible once the main
    // window is shown. Each visible box found is answered Ok.
    dorvex::test::whenShown<MainWindow>([warning, window](MainWindow* shown) {
        noteWindow(*window, shown);
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (box == nullptr || !box->isVisible())
                continue;
            warning->shown = true;
            warning->title = box->windowTitle();
            warning->text = box->text();
            box->button(QMessageBox::Ok)->click();
        }
        // Closed from a later poll, once the warning's own event loop has returned.
        dorvex::test::whenShown<MainWindow>([](MainWindow* open) { open->close(); });
    });
    EXPECT_FALSE(runPass());
    EXPECT_TRUE(window->hasVault);
    // Only a.txt is listed, because the state saved before the b.txt import is the one that
    // opened.
    EXPECT_EQ(window->names, QStringList{QStringLiteral("a.txt")});
    EXPECT_TRUE(warning->shown);
    EXPECT_EQ(warning->title, QStringLiteral("Vault Opened At Its Previous State"));
    EXPECT_EQ(warning->text,
              QStringLiteral("The newest saved state of this vault was damaged, so Murravo opened the vault at its "
                             "previous saved state.\n\nThe most recent change made to the vault (for example the last "
                             "file imported or removed) may be missing. Check that your files are as you expect."));
    // Saved again above the generation the rollback record had accepted for the lost state.
    const auto generation = VaultContainer::peekGenerationCounter(vaultPath());
    ASSERT_TRUE(generation);
    // The program saved again after opening the older state. The new generation must exceed 3, the
    // one the rollback guard already accepted, and the guard now records that new value.
    EXPECT_GT(*generation, 3u);
    EXPECT_EQ(guard->highestKnownGeneration(), *generation);
}

TEST_F(SessionFlowTest, CorruptedStorageConfigurationStopsBeforeSignIn)
{
    (void)createAccountAndVault();
    // Flips the low bit of the middle byte in place: read all, seek to 0, and write back the same
    // number of bytes.
    QFile file(dataDir + QStringLiteral("/storage.dat"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    const auto before = snapshot(dataDir);

    auto seen = answerNextMessage(QMessageBox::Ok);
    // runSessions is the whole program run. It returns 1 after the error box without showing any
    // sign-in.
    EXPECT_EQ(dorvex::app::runSessions(dataDir), 1);
    EXPECT_EQ(seen->title, QStringLiteral("Murravo - Storage Configuration Error"));
    EXPECT_TRUE(seen->text.startsWith(QStringLiteral("Murravo's storage configuration could not be verified")))
        << seen->text.toStdString();
    EXPECT_EQ(snapshot(dataDir), before);

    // Without the keychain item behind its key the other text explains what was lost.
    keychain.items.clear();
    dorvex::core::LocalIntegrityKey::clearCache();
    auto lost = answerNextMessage(QMessageBox::Ok);
    // The same damaged file now yields the lost-key text instead of the verification text, and
    // still leaves the folder unchanged.
    EXPECT_EQ(dorvex::app::runSessions(dataDir), 1);
    EXPECT_TRUE(lost->text.startsWith(QStringLiteral("Murravo could not obtain the secure key that protects its "
                                                     "storage configuration")))
        << lost->text.toStdString();
    EXPECT_EQ(snapshot(dataDir), before);
}

TEST_F(SessionFlowTest, LostTwoFactorStateOffersTheRestore)
{
    const SecureBuffer secret = createTwoFactorAccountAndVault();
    ASSERT_FALSE(secret.empty());
    // Removing "twofactor.dat" while the vault still needs the combined key is the lost state that
    // triggers the restore offer.
    ASSERT_TRUE(QFile::remove(twoFactor->path()));
    // The saved secret in lower case with leading and trailing spaces. Restoring must accept it by
    // trimming and ignoring case.
    const QString typedSecret = QStringLiteral("  ") + Totp::base32Encode(secret).toLower() + QStringLiteral(" ");

    struct Case {
        const char* name;
        QMessageBox::StandardButton answer;
        // The input dialog is only driven when the answer is Yes, which explains the empty value
        // in the "answered no" case.
        QString typed;  // empty: the input is cancelled
        QString warning;
        bool opens;
    } const cases[] = {
        {"answered no", QMessageBox::No, QString(), QString(), false},
        {"not base32", QMessageBox::Yes, QStringLiteral("not a secret!"),
         QStringLiteral("That doesn't look like a valid secret. Nothing was changed."), false},
        {"wrong secret", QMessageBox::Yes, QStringLiteral("JBFHX9CSUMMI2IFV"),
         QStringLiteral("That secret did not open this vault. Nothing was changed."), false},
        {"the saved secret with spaces", QMessageBox::Yes, typedSecret, QString(), true},
        // Nothing to trim: the trimmed text shares the typed text's buffer.
        {"the saved secret as shown", QMessageBox::Yes, Totp::base32Encode(secret), QString(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that restored the state leaves it behind; each case starts without it.
        (void)QFile::remove(twoFactor->path());
        signInWith(kPassword);
        auto question = answerNextMessage(c.answer);
        // Shared pointers keep the warning text and the end flag alive for the handler and the
        // poll, which can outlive one loop iteration.
        const auto warning = std::make_shared<QString>();
        const auto passEnded = std::make_shared<bool>(false);
        if (c.answer == QMessageBox::Yes) {
            const QString typed = c.typed;
            // The poll waits with no practical time limit. It answers the first visible message
            // box, stores its text, and stops once passEnded is set after the pass.
            dorvex::test::whenShown<QInputDialog>([typed, warning, passEnded](QInputDialog* input) {
                input->setTextValue(typed);
                // Any warning is answered, also one the case does not expect: it fails the case
                // rather than waiting for good. Watching stops with the pass.
                dorvex::test::detail::pollUntil(
                    [warning, passEnded] {
                        if (*passEnded)
                            return true;
                        for (QWidget* w : QApplication::topLevelWidgets()) {
                            auto* box = qobject_cast<QMessageBox*>(w);
                            if (box != nullptr && box->isVisible()) {
                                *warning = box->text();
                                box->accept();
                                return true;
                            }
                        }
                        return false;
                    },
                    std::numeric_limits<int>::max());
                input->accept();
            });
        }
        auto window = whenMainWindow(false);
        EXPECT_FALSE(runPass());
        *passEnded = true;
        EXPECT_EQ(question->title, QStringLiteral("Restore Two-Factor Authentication"));
        EXPECT_EQ(*warning, c.warning);
        EXPECT_TRUE(window->shown);
        // The vault opens and two-factor comes back on only for the two cases that typed the real
        // secret.
        EXPECT_EQ(window->hasVault, c.opens);
        EXPECT_EQ(twoFactor->isEnabled(), c.opens);
        // Closes whatever the case left open so the next case's handlers see only its own dialogs.
        dorvex::test::closeStrayWidgets();
    }
}

// A key change left unfinished is settled at the start of every pass, not once per process: a
// commit that failed at one pass is finished at the next.
TEST_F(SessionFlowTest, EveryPassSettlesAnUnfinishedKeyChange)
{
    const QString newPassword = QStringLiteral("Battery-Staple-77?");
    const SecureBuffer key = createAccountAndVault();
    {
        // A password change re-keyed the vault and marked its journal, but did not install it.
        auto container = reopen(key);
        ASSERT_NE(container, nullptr);
        // The vault is re-keyed and the journal marked, but the new identity is not installed: the
        // state a crash between those steps would leave.
        const SecureBuffer newKey = dorvex::crypto::AeadCipher::generateKey();
        ASSERT_TRUE(auth->beginCommitPasswordChange(newKey, newPassword.toStdString(), container->vaultId(),
                                                    container->generationCounter(), {}));
        ASSERT_EQ(container->rekey(newKey), VaultContainer::RekeyDone);
        ASSERT_TRUE(auth->markPasswordChangeVaultRekeyed());
    }
    const QString identity = dataDir + QStringLiteral("/identity.dat");
    // Fails only the Create step for identity.dat, so the commit at the start of the first pass
    // cannot install the new identity.
    dorvex::core::AtomicFile::setStepHook([identity](dorvex::core::AtomicFile::Step step, const QString& path, int) {
        return !(step == dorvex::core::AtomicFile::Step::Create && path == identity);
    });
    dorvex::test::whenShown<LoginDialog>([](LoginDialog* login) { login->reject(); });
    // The first pass shows the login anyway, and rejecting it ends the pass, with the change still
    // pending.
    EXPECT_FALSE(runPass());
    // Clearing the hook lets the next pass's start finish the commit.
    dorvex::core::AtomicFile::setStepHook({});

    bool refused = false;
    dorvex::test::whenShown<LoginDialog>([&](LoginDialog* login) {
        login->findChild<QLineEdit*>(QStringLiteral("loginPasswordEdit"))->setText(newPassword);
        login->findChild<QPushButton*>(QStringLiteral("loginUnlockButton"))->click();
        // A dialog still visible after the click means the new password was refused. It is then
        // rejected so the pass can end.
        refused = login->isVisible();
        if (refused)
            login->reject();
    });
    auto window = whenMainWindow(false);
    EXPECT_FALSE(runPass());
    EXPECT_FALSE(refused);
    EXPECT_TRUE(window->hasVault);
    // The second pass's start finished and removed the pending change.
    EXPECT_FALSE(auth->hasPendingPasswordChange());
}

// A password change that re-keyed the vault and wrote the new identity is kept while
// "twofactor.dat" does not read. When the user restores the saved secret instead, the restore
// writes the secret for the new password with a salt of its own: the kept change is then done
// with, and its commit at a later start must not put back its copy of the secret, which no code
// would match.
TEST_F(SessionFlowTest, ARestoredSecretEndsAPasswordChangeKeptForIt)
{
    const QString newPassword = QStringLiteral("Battery-Staple-77?");
    const SecureBuffer secret = createTwoFactorAccountAndVault();
    ASSERT_FALSE(secret.empty());
    {
        const QString vaultId = VaultContainer::peekVaultId(vaultPath());
        auto passwordKey = auth->login(kPassword.toStdString(), true, vaultId, nullptr, nullptr);
        ASSERT_TRUE(passwordKey);
        // The vault is opened under the old password key combined with the secret, as a signed-in
        // session would hold it.
        auto container = reopen(TwoFactorManager::combineForVaultKey(*passwordKey, secret));
        ASSERT_NE(container, nullptr);
        const SecureBuffer newKey = dorvex::crypto::AeadCipher::generateKey();
        // The journal carries a copy of the secret wrapped for the new key, under the current wrap
        // salt.
        ASSERT_TRUE(auth->beginCommitPasswordChange(
            newKey, newPassword.toStdString(), vaultId, container->generationCounter(),
            TwoFactorManager::wrapSecretFor(newKey, secret, twoFactor->wrapSalt())));
        ASSERT_EQ(container->rekey(TwoFactorManager::combineForVaultKey(newKey, secret)), VaultContainer::RekeyDone);
        ASSERT_TRUE(auth->markPasswordChangeVaultRekeyed());
    }
    // Overwriting "twofactor.dat" with bytes that are not a record makes the commit fail and keeps
    // the change pending.
    writeFile(twoFactor->path(), "not a record");
    EXPECT_FALSE(auth->commitPendingPasswordChange(*twoFactor));
    ASSERT_TRUE(auth->hasPendingPasswordChange());

    // The new password alone (the two-factor state is lost), then the restore.
    signInWith(newPassword);
    auto question = answerNextMessage(QMessageBox::Yes);
    const QString typed = Totp::base32Encode(secret);
    dorvex::test::whenShown<QInputDialog>([typed](QInputDialog* input) {
        input->setTextValue(typed);
        input->accept();
    });
    auto restored = whenMainWindow(true);
    // Signing out ends the pass without an exit code. The restore must already have finished the
    // pending change, which the check below confirms.
    EXPECT_TRUE(runPass());
    EXPECT_EQ(question->title, QStringLiteral("Restore Two-Factor Authentication"));
    EXPECT_TRUE(restored->hasVault);
    EXPECT_FALSE(auth->hasPendingPasswordChange());

    signInWith(newPassword);
    bool codeRefused = false;
    // On the next pass the code from the same secret must be accepted. A refusal would mean the
    // commit had put back the journal's copy of the secret.
    dorvex::test::whenShown<TwoFactorPromptDialog>([&](TwoFactorPromptDialog* prompt) {
        prompt->findChild<QLineEdit*>(QStringLiteral("twoFactorPromptCodeEdit"))->setText(codeNow(secret));
        prompt->findChild<QPushButton*>(QStringLiteral("twoFactorPromptVerifyButton"))->click();
        codeRefused = prompt->isVisible();
        if (codeRefused)
            prompt->reject();
    });
    auto window = whenMainWindow(false);
    EXPECT_FALSE(runPass());
    EXPECT_FALSE(codeRefused);
    EXPECT_TRUE(window->hasVault);
}
