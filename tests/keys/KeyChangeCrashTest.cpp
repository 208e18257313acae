// The proof of the key changes: a crash after every durable write of each change, and after
// injected failures, then a start that settles the journals. Exactly the right credentials must
// open the vault afterwards, the rollback record and storage.dat must accept it, and no journal
// may be left.
#include "CrashSimulatingBlockStore.h"
#include "DurableSteps.h"
#include "KeyChangeCases.h"
#include "MemoryBlockStore.h"
#include "VaultTestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>

using namespace keys_test;
using dorvex::core::AtomicFile;
using dorvex::core::SecureErase;

namespace {

// The folders of the crash loops: on a tmpfs where one can be mounted (as root), since the
// crashes are simulated and a real sync would only cost time; each is removed after its point.
class LoopFolders {
public:
    LoopFolders() : base_(dorvex::test::makeScratchDir())
    {
        if (::geteuid() == 0)
            mounted_ = ::mount("tmpfs", QFile::encodeName(base_).constData(), "tmpfs", 0, "size=256m,mode=0700") == 0;
    }
    ~LoopFolders()
    {
        if (mounted_)
            ::umount2(QFile::encodeName(base_).constData(), MNT_DETACH);
    }
    LoopFolders(const LoopFolders&) = delete;
    LoopFolders& operator=(const LoopFolders&) = delete;

    QString next()
    {
        const QString dir = base_ + QLatin1Char('/') + QString::number(++count_);
        EXPECT_TRUE(QDir().mkpath(dir));
        return dir;
    }

private:
    QString base_;
    bool mounted_ = false;
    int count_ = 0;
};

LoopFolders& loopFolders()
{
    static LoopFolders folders;
    return folders;
}

// A folder for one crash point, removed with it.
struct PointFolder : KeyFolder {
    PointFolder() : KeyFolder(loopFolders().next()) {}
    ~PointFolder() { QDir(dir).removeRecursively(); }
    PointFolder(const PointFolder&) = delete;
    PointFolder& operator=(const PointFolder&) = delete;
};

int failuresSoFar()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Tallies crash points: each one passes when it added no failure.
struct Tally {
    int tried = 0;
    int passed = 0;
    template <typename Check>
    void point(Check&& check)
    {
        const int before = failuresSoFar();
        check();
        ++tried;
        passed += failuresSoFar() == before ? 1 : 0;
    }
};

void settleAndExpect(KeyFolder& f, const KeyChange& change, const SessionKeys& keys, bool after,
                     const QStringList& mayAlsoHold = {})
{
    f.restartAndSettle();
    expectOnly(f, change, keys, after, kEntries, mayAlsoHold);
    EXPECT_FALSE(f.journalLeft());
}

bool isVaultWrite(const KeyFolder& f, const DurableSteps::Event& e)
{
    return DurableSteps::isFile(e, AtomicFile::Step::Write) && e.path == f.vaultPath();
}

using FailIf = std::function<bool(const DurableSteps::Event&)>;

// What a crash loop adds to a change: failures, work the session does after it, an earlier
// change in the same session.
struct Injection {
    // Fails steps of the change (not as a crash).
    std::function<FailIf(KeyFolder&)> failIf = {};
    // Runs after the change while the vault is open (an import, say).
    std::function<void(KeyFolder&, VaultContainer&)> thenInSession = {};
    // From the crash step and the step of the new header's write: whether the new credentials
    // must open the vault.
    std::function<bool(int step, int header)> after = [](int step, int header) { return step > header; };
    // Entries whose import the run may or may not have committed.
    QStringList mayAlsoHold = {};
    // Run in full first, in the same session, from a folder prepared for it: its journal can be
    // neither erased nor removed, so the empty file puts it out of use. The change then starts
    // from the state it left.
    const KeyChange* first = nullptr;
};

// The session a change starts from: the folder prepared for it (or for the injection's first
// change, which then runs) and the vault open under the key the session holds.
struct Session {
    SessionKeys keys;
    std::unique_ptr<VaultContainer> container;
};

Session startSession(KeyFolder& f, const KeyChange& change, const KeyChange* first)
{
    Session s;
    s.keys = prepare(f, first != nullptr ? *first : change);
    s.container = f.open(s.keys.vaultKey);
    if (first == nullptr || !s.container)
        return s;
    {
        DurableSteps steps;
        steps.failIf = [&f](const DurableSteps::Event& e) {
            return DurableSteps::isErase(e, SecureErase::Step::Open)
                   || (DurableSteps::isFile(e, AtomicFile::Step::Remove)
                       && (e.path == f.passwordJournal() || e.path == f.twoFactorJournal()));
        };
        const dorvex::app::KeyChangeResult result = first->run(f, s.container.get(), s.keys);
        EXPECT_TRUE(result.success && result.newVaultKey) << result.message.toStdString();
        if (result.newVaultKey)
            s.keys.vaultKey = SecureBuffer(result.newVaultKey->data(), result.newVaultKey->size());
    }
    EXPECT_TRUE(f.journalLeft());
    for (const QString& journal : {f.passwordJournal(), f.twoFactorJournal()}) {
        const QFileInfo left(journal);
        EXPECT_TRUE(!left.exists() || left.size() == 0) << "the first change's journal is not the empty file";
    }
    if (first->enrols)
        s.keys.oldSecret = std::exchange(s.keys.newSecret, SecureBuffer());
    EXPECT_EQ(f.twoFactor->isEnabled(), change.twoFactorBefore) << "the first change leaves the wrong state";
    return s;
}

// The step number, in a run without a crash, at which the re-key writes the new header: the
// second write to the vault file (the first is the new index).
int headerWriteStep(const KeyChange& change, const KeyChange* first)
{
    PointFolder f;
    Session s = startSession(f, change, first);
    DurableSteps steps;
    EXPECT_TRUE(change.run(f, s.container.get(), s.keys).success);
    int vaultWrites = 0;
    for (std::size_t i = 0; i < steps.events().size(); ++i)
        if (isVaultWrite(f, steps.events()[i]) && ++vaultWrites == 2)
            return static_cast<int>(i) + 1;
    ADD_FAILURE() << "no header write found";
    return 0;
}

// For n = 1, 2, 3... until a run meets no crash: a fresh folder, the change with the injection
// and a crash at the nth changing step of the change, then a start.
void crashAtEveryStep(const KeyChange& change, const Injection& injection, Tally& tally)
{
    const int header = headerWriteStep(change, injection.first);
    ASSERT_GT(header, 0);
    for (int step = 1;; ++step) {
        PointFolder f;
        Session s = startSession(f, change, injection.first);
        ASSERT_TRUE(s.container);
        QString where;
        bool crashed = false;
        {
            DurableSteps steps(step);
            if (injection.failIf)
                steps.failIf = injection.failIf(f);
            (void)change.run(f, s.container.get(), s.keys);
            if (injection.thenInSession && !s.container->isLocked())
                injection.thenInSession(f, *s.container);
            s.container.reset();
            crashed = steps.crashed();
            where = steps.crashedAt();
        }
        if (!crashed)
            break;
        SCOPED_TRACE(testing::Message() << change.name << ": crash at step " << step << " (" << where.toStdString()
                                        << ")");
        tally.point([&] { settleAndExpect(f, change, s.keys, injection.after(step, header), injection.mayAlsoHold); });
    }
}

// File keys derive from their paths, so a folder is put back in place rather than copied elsewhere.
void restoreFolder(const QString& dir, const FolderImage& files)
{
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden))
        ASSERT_TRUE(QFile::remove(dir + QLatin1Char('/') + name));
    for (const auto& [name, bytes] : files) {
        QFile file(dir + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
}

// A store that hands its first write to `beforeFirstWrite` (to take a copy of the data folder
// as it is while the re-key runs).
class FirstWriteWatch final : public dorvex::vault::IVaultBlockStore {
public:
    FirstWriteWatch(std::unique_ptr<IVaultBlockStore> inner, std::function<void()> beforeFirstWrite)
        : inner_(std::move(inner)), beforeFirstWrite_(std::move(beforeFirstWrite))
    {
    }
    [[nodiscard]] bool exists() const override { return inner_->exists(); }
    [[nodiscard]] bool create() override { return inner_->create(); }
    [[nodiscard]] bool open() override { return inner_->open(); }
    void close() override { inner_->close(); }
    [[nodiscard]] bool isOpen() const override { return inner_->isOpen(); }
    [[nodiscard]] QString lastFailureReason() const override { return inner_->lastFailureReason(); }
    bool rollbackFailedCreate() override { return inner_->rollbackFailedCreate(); }
    [[nodiscard]] qint64 size() const override { return inner_->size(); }
    [[nodiscard]] bool resize(qint64 newSize) override { return inner_->resize(newSize); }
    [[nodiscard]] bool readAt(qint64 offset, unsigned char* buffer, qint64 length) override
    {
        return inner_->readAt(offset, buffer, length);
    }
    [[nodiscard]] bool writeAt(qint64 offset, const unsigned char* buffer, qint64 length) override
    {
        if (beforeFirstWrite_)
            std::exchange(beforeFirstWrite_, nullptr)();
        return inner_->writeAt(offset, buffer, length);
    }
    [[nodiscard]] bool flush() override { return inner_->flush(); }

private:
    std::unique_ptr<IVaultBlockStore> inner_;
    std::function<void()> beforeFirstWrite_;
};

}  // namespace

// A crash at every changing step of the whole sequence on real files: the journal and its key,
// the rollback record, storage.dat, the vault file's writes and flushes, the mark, the identity
// and two-factor files, every erase pass and unlink.
TEST(KeyChangeCrash, EveryDurableStepOfEachChange)
{
    Tally tally;
    for (const KeyChange& change : keyChanges())
        crashAtEveryStep(change, {}, tally);
    std::printf("[ info ] crash points tried: %d, passed: %d\n", tally.tried, tally.passed);
    EXPECT_EQ(tally.tried, tally.passed);
    EXPECT_GT(tally.tried, 100);
}

// Every image a crash inside the re-key can leave of the vault file (writes since the last
// flush lost or kept, the write in flight torn), beside the data folder as the re-key found it.
TEST(KeyChangeCrash, EveryCrashImageOfTheRekey)
{
    Tally tally;
    for (const KeyChange& change : keyChanges()) {
        SCOPED_TRACE(change.name);
        PointFolder f;
        const SessionKeys keys = prepare(f, change);
        const quint64 before = *VaultContainer::peekGenerationCounter(f.vaultPath());
        auto image = dorvex::test::MemoryBlockStore::imageOf(dorvex::test::readWholeFile(f.vaultPath()));
        auto recorder = std::make_shared<dorvex::test::CrashRecorder>(*image);
        FolderImage duringRekey;
        auto store = std::make_unique<FirstWriteWatch>(
            std::make_unique<dorvex::test::CrashSimulatingBlockStore>(image, recorder),
            [&] { duringRekey = imageOfFolder(f.dir); });
        auto container = VaultContainer::open(std::move(store), keys.vaultKey, kMachine);
        ASSERT_TRUE(container);
        recorder->restart(*image);
        ASSERT_TRUE(change.run(f, container.get(), keys).success);
        container.reset();

        // The new header's write, and the flush that makes it durable.
        const auto& ops = recorder->ops();
        std::size_t headerWrite = ops.size();
        for (std::size_t i = 0; i < ops.size() && headerWrite == ops.size(); ++i)
            if (ops[i].kind == dorvex::test::CrashRecorder::Op::Write && ops[i].offset < VaultContainer::kHeaderAreaSize)
                headerWrite = i;
        ASSERT_LT(headerWrite + 1, ops.size());
        ASSERT_EQ(ops[headerWrite + 1].kind, dorvex::test::CrashRecorder::Op::Flush);

        recorder->forEachCrashImage([&](const std::vector<unsigned char>& bytes, std::size_t point) {
            FolderImage files = duringRekey;
            files[QStringLiteral("vault.drvx")] =
                QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
            restoreFolder(f.dir, files);
            // Up to the header's write the old state; once it is flushed the new one; in between either.
            const std::optional<quint64> generation = VaultContainer::peekGenerationCounter(f.vaultPath());
            const bool after = point > headerWrite + 1 || (point > headerWrite && generation && *generation > before);
            SCOPED_TRACE(testing::Message() << "crash before operation " << point);
            tally.point([&] { settleAndExpect(f, change, keys, after); });
        });
    }
    std::printf("[ info ] re-key crash images tried: %d, passed: %d\n", tally.tried, tally.passed);
    EXPECT_EQ(tally.tried, tally.passed);
}

// Crashes after injected failures: the first commit of the re-key fails once and the process
// dies later (before an abandon could run); the re-key's state is unknown with the file at the
// old generation or one above it; an abandoned journal's erase fails and an import follows; a
// finished enable whose journal only the empty file put out of use, followed in the same session
// by a change that its replay would undo.
TEST(KeyChangeCrash, EveryDurableStepAfterInjectedFailures)
{
    const KeyChange& enable = keyChanges()[2];
    // Fails the nth and every later step of this kind on the vault file.
    const auto fromNth = [](int n, AtomicFile::Step step) {
        return [n, step](KeyFolder& f) -> FailIf {
            auto seen = std::make_shared<int>(0);
            return [&f, n, step, seen](const DurableSteps::Event& e) {
                return DurableSteps::isFile(e, step) && e.path == f.vaultPath() && ++*seen >= n;
            };
        };
    };
    const struct Row {
        const char* name;
        bool (*appliesTo)(const KeyChange&);
        Injection injection;
    } rows[] = {
        // The first commit's final flush fails once: the header is in the file, not proven durable.
        {"the first commit's flush fails once", nullptr,
         {.failIf = [](KeyFolder& f) -> FailIf {
             auto syncs = std::make_shared<int>(0);
             return [&f, syncs](const DurableSteps::Event& e) {
                 return DurableSteps::isFile(e, AtomicFile::Step::Sync) && e.path == f.vaultPath() && ++*syncs == 2;
             };
         }}},
        // Every vault write fails from the header on: the state stays old (outcome 2 at the old
        // generation); and every flush from the header's on: it is new (outcome 2 one above it).
        {"vault writes fail from the header on", nullptr,
         {.failIf = fromNth(2, AtomicFile::Step::Write), .after = [](int, int) { return false; }}},
        {"vault flushes fail from the header's on", nullptr, {.failIf = fromNth(2, AtomicFile::Step::Sync)}},
        // The re-key fails before its header, the abandoned journal cannot be erased, and the
        // session imports a file (raising the vault's generation).
        {"abandoned, its erase fails, then an import", nullptr,
         {.failIf = [](KeyFolder& f) -> FailIf {
              auto writes = std::make_shared<int>(0);
              auto erases = std::make_shared<int>(0);
              return [&f, writes, erases](const DurableSteps::Event& e) {
                  if (DurableSteps::isErase(e, SecureErase::Step::Open))
                      return ++*erases == 1;
                  return isVaultWrite(f, e) && ++*writes == 1;
              };
          },
          .thenInSession = [](KeyFolder& f, VaultContainer& c) { (void)f.tryImport(c, QStringLiteral("later.txt")); },
          .after = [](int, int) { return false; },
          .mayAlsoHold = {QStringLiteral("later.txt")}}},
        // A replay of the enable would put back the secret wrapped for the old password, or turn
        // two-factor sign-in on again over a vault keyed without it.
        {"after an enable whose journal became the empty file",
         [](const KeyChange& change) { return change.twoFactorBefore; },
         {.first = &enable}},
    };
    Tally tally;
    for (const KeyChange& change : keyChanges()) {
        for (const Row& row : rows) {
            if (row.appliesTo != nullptr && !row.appliesTo(change))
                continue;
            SCOPED_TRACE(row.name);
            crashAtEveryStep(change, row.injection, tally);
        }
    }
    std::printf("[ info ] crash points after injected failures tried: %d, passed: %d\n", tally.tried, tally.passed);
    EXPECT_EQ(tally.tried, tally.passed);
}
