// Imports and exports through small windows: the blobs are those of the one-shot seal, and a
// cancel, a damaged tag, a changing source or a session wipe part-way leaves nothing behind.
#include "MemoryBlockStore.h"
#include "VaultImageBuilder.h"
#include "VaultTestUtil.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultContainer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace dorvex;
using vault::TransferOptions;
using vault::VaultContainer;
using ImportFailure = VaultContainer::ImportFailure;
using ExportFailure = VaultContainer::ExportFailure;
using Bytes = std::vector<unsigned char>;

namespace {

// Window size, in bytes, for every streamed transfer here. Sizes just around its multiples
// exercise the boundaries: 5 * 1000 + 7 bytes, for example, are moved in six windows, five full
// ones and one of 7 bytes.
constexpr std::size_t kWindow = 1000;

// A vault holding one entry, in memory or in a real file.
struct Vault {
    // Every vault starts with one entry, kept.txt (123 bytes), so the tests below expect one entry
    // more than they import themselves. The members dir, image and key are already initialised
    // when this body runs.
    explicit Vault(bool onDisk = false) : onDisk(onDisk)
    {
        // The store is built first and then moved into the container, which owns it from then on.
        // The on-disk vault lives as vault.drvx in the same scratch folder as the source files.
        std::unique_ptr<vault::IVaultBlockStore> store;
        if (onDisk)
            store = std::make_unique<vault::FileBlockStore>(QDir(dir).filePath(QStringLiteral("vault.drvx")));
        else
            store = std::make_unique<test::MemoryBlockStore>(image);
        container = VaultContainer::create(std::move(store), key, test::testMachineId());
        EXPECT_TRUE(container);
        EXPECT_TRUE(import(QStringLiteral("kept.txt"), test::patternBytes(123, 1)));
    }

    // Writes the bytes to "src-<name>" in the scratch folder and imports that file as name.
    // windowBytes is always forced to kWindow, so a caller's options only carry the other
    // settings, such as progress.
    bool import(const QString& name, const Bytes& bytes, TransferOptions options = {})
    {
        options.windowBytes = kWindow;
        return container->importFile(test::writeFile(dir, QStringLiteral("src-") + name, bytes), name, nullptr,
                                     options);
    }

    // A snapshot of the whole vault image. Tests compare one taken before an operation with one
    // taken after it to show that a failed or cancelled transfer wrote nothing.
    Bytes bytes() const
    {
        return onDisk ? test::readWholeFile(QDir(dir).filePath(QStringLiteral("vault.drvx"))) : image->bytes;
    }

    bool onDisk;
    // Scratch folder for the source files and, when onDisk, for the vault file itself.
    QString dir = test::makeScratchDir();
    // Shared with the MemoryBlockStore, so a test can read or damage the stored bytes while the
    // container holds the store. It is allocated but unused when onDisk is true.
    std::shared_ptr<test::MemoryImage> image = std::make_shared<test::MemoryImage>();
    crypto::SecureBuffer key = test::keyFromSeed(6);
    // Null if create failed; the EXPECT in the constructor reports that case, but the constructor
    // then goes on to call import through it.
    std::unique_ptr<VaultContainer> container;
};

// A progress callback that answers false at its n-th call (1-based), and counts its calls.
struct StopAt {
    // The 1-based report that answers false. With at = 3 the answers are true, true, false; a
    // value of 0 or below never matches, so the callback never stops.
    int at;
    // Counts every report, the stopping one included.
    int calls = 0;
    TransferOptions options()
    {
        TransferOptions o;
        o.windowBytes = kWindow;
        // The lambda captures this, so the StopAt must outlive any transfer that uses these
        // options.
        o.progress = [this](qint64, qint64) { return ++calls != at; };
        return o;
    }
};

// Returns 25 sizes: 0, 1, 63, 64 and 65, then for k from 1 to 4 the values k * 1000 - 65, -1, 0,
// +1 and +64. For k = 1 these are 935, 999, 1000, 1001 and 1064. The arithmetic goes through long
// because d may be negative.
std::vector<std::size_t> sizesAroundWindows()
{
    std::vector<std::size_t> out = {0, 1, 63, 64, 65};
    for (std::size_t k : {1u, 2u, 3u, 4u})
        for (long d : {-65L, -1L, 0L, 1L, 64L})
            out.push_back(static_cast<std::size_t>(static_cast<long>(k * kWindow) + d));
    return out;
}

QStringList filesIn(const QString& dir)
{
    // Hidden and system files are listed too, so a leftover temporary file, even a dot-named one,
    // shows up in the comparisons.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

struct stat statOf(const QString& path)
{
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void. If stat fails, the zero-filled struct is returned.
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return st;
}

}  // namespace

// Each blob is laid out as a 24-byte nonce, one suite byte, the ciphertext and a 16-byte tag, so
// it is n + 41 bytes long. Re-sealing the same plaintext in one shot, under the entry's file key,
// nonce and associated data, must give the identical bytes after the nonce.
TEST(StreamedImport, BlobsAreThoseOfTheOneShotSeal)
{
    // Small windows, and windows larger than a page, where the first one is cut short so that
    // the later writes start on page boundaries.
    for (std::size_t window : {kWindow, std::size_t{3 * 4096 + 5}}) {
        SCOPED_TRACE(window);
        Vault v;
        std::vector<std::size_t> sizes = sizesAroundWindows();
        // Adds sizes at multiples of the window, and 1 or 4096 bytes either side, dropping
        // negative ones. With window 1000, 1000 - 4096 is skipped; with 12293, the sizes 8197,
        // 12292, 12293, 12294 and 16389 are among those kept.
        for (std::size_t k : {1u, 2u, 3u})
            for (long d : {-4096L, -1L, 0L, 1L, 4096L})
                if (static_cast<long>(k * window) + d >= 0)
                    sizes.push_back(static_cast<std::size_t>(static_cast<long>(k * window) + d));
        for (std::size_t n : sizes) {
            TransferOptions options;
            options.windowBytes = window;
            // Some sizes appear twice (1000, for example, comes from both lists), so the entry
            // count is appended to keep each name distinct. The source file "src" is overwritten
            // on every pass, and its pattern is seeded by n.
            ASSERT_TRUE(v.container->importFile(
                test::writeFile(v.dir, QStringLiteral("src"), test::patternBytes(n, static_cast<unsigned>(n))),
                QString::number(n) + QStringLiteral("-") + QString::number(v.container->listEntries().size()),
                nullptr, options));
        }
        const auto raw = test::rawEntries(v.image->bytes, v.key);
        // One entry more than sizes: kept.txt, from the Vault constructor, is taken as raw[0],
        // hence the i + 1 below.
        ASSERT_EQ(raw.size(), sizes.size() + 1);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const test::RawEntry& e = raw[i + 1];
            const std::size_t n = sizes[i];
            SCOPED_TRACE(n);
            ASSERT_EQ(e.blob.size(), n + 41);
            // Suite 0 is AES-256-GCM, used when hardware AES is available; suite 1 is
            // XChaCha20-Poly1305.
            EXPECT_EQ(e.blob[24], crypto::AeadCipher::usingHardwareAes() ? 0 : 1);
            const Bytes nonce(e.blob.begin(), e.blob.begin() + 24);
            const Bytes oneShot = crypto::AeadCipher::encryptWithSuite(
                e.blob[24], e.fileKey, nonce, test::patternBytes(n, static_cast<unsigned>(n)), e.associatedData);
            // The comparison starts at the suite byte, so the one-shot output is expected to begin
            // with that same byte.
            EXPECT_TRUE(Bytes(e.blob.begin() + 24, e.blob.end()) == oneShot);
        }
    }
}

TEST(StreamedExport, OneShotBlobsOfEverySuiteExportAndReadExactly)
{
    // Built with libsodium's one-shot seal: the frozen fixture (XChaCha20-Poly1305) and, where
    // libsodium can make it, the same layout under AES-256-GCM.
    std::vector<std::pair<const char*, Bytes>> images = {
        {"frozen fixture", test::readWholeFile(QStringLiteral(MURRAVO_TEST_DATA_DIR "/vault/format5.drvx"))}};
    // Extends the format-5 fixture with one entry per boundary size. Each entry has a UUID whose
    // last group is n, zero-padded to 12 digits.
    test::ImageLayout layout = test::fixtureSpec(5);
    for (std::size_t n : sizesAroundWindows())
        layout.entries.push_back({QStringLiteral("size %1").arg(n), test::patternBytes(n, static_cast<unsigned>(n)),
                                  QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')),
                                  QDateTime::currentDateTimeUtc()});
    layout.contentSuite = 1;
    images.push_back({"XChaCha20-Poly1305", test::buildVaultImage(layout, test::fixtureKey())});
    // An AES-256-GCM image is only built where libsodium can make one, that is, with hardware AES.
    if (crypto::AeadCipher::usingHardwareAes()) {
        layout.contentSuite = 0;
        images.push_back({"AES-256-GCM", test::buildVaultImage(layout, test::fixtureKey())});
    }
    const QString dir = test::makeScratchDir();
    for (const auto& [label, bytes] : images) {
        ASSERT_FALSE(bytes.empty()) << label;
        auto opened = VaultContainer::open(std::make_unique<test::MemoryBlockStore>(test::MemoryBlockStore::imageOf(bytes)),
                                           test::fixtureKey(), test::fixtureMachineId());
        ASSERT_TRUE(opened) << label;
        // The frozen fixture was built from fixtureSpec(5) alone, so its entries are checked
        // against that layout. The built images are checked against the extended one.
        const test::ImageLayout& built = std::string(label) == "frozen fixture" ? test::fixtureSpec(5) : layout;
        for (const auto& entry : built.entries) {
            SCOPED_TRACE(testing::Message() << label << ": " << entry.name.toStdString());
            EXPECT_EQ(opened->readFileBytes(entry.name), entry.contents);
            // Windows of 7 and 64 bytes split even the smallest tag-bearing blobs across several
            // reads; kWindowBytes is the default size.
            for (std::size_t window : {std::size_t{7}, std::size_t{64}, kWindow, TransferOptions::kWindowBytes}) {
                TransferOptions options;
                options.windowBytes = window;
                // The same output path is used for every window, so each export must replace the
                // file left by the previous one.
                const QString out = QDir(dir).filePath(QStringLiteral("out"));
                ASSERT_TRUE(opened->exportFile(entry.name, out, options));
                EXPECT_TRUE(test::readWholeFile(out) == entry.contents) << "window " << window;
            }
        }
    }
}

// Cancels at report 1, then 2, and so on, until a run gets through. Each cancelled run must leave
// the vault bytes, the generation counter, the entry count and the source file unchanged. The
// inode and the mtime nanoseconds show that the source was neither replaced nor written.
TEST(StreamedImport, CancelAtEveryProgressStepLeavesTheVaultAndTheSourceAsTheyWere)
{
    for (bool onDisk : {false, true}) {
        SCOPED_TRACE(onDisk ? "file store" : "memory store");
        Vault v(onDisk);
        const Bytes contents = test::patternBytes(5 * kWindow + 7, 9);
        const QString source = test::writeFile(v.dir, QStringLiteral("big.bin"), contents);
        const struct stat sourceBefore = statOf(source);
        const Bytes before = v.bytes();
        const quint64 generation = v.container->generationCounter();
        int steps = 0;
        // Ends once k exceeds the number of reports. For 5007 bytes that is k = 8, where all seven
        // reports answer true.
        for (int k = 1;; ++k) {
            SCOPED_TRACE(k);
            StopAt stop{k};
            const bool imported = v.container->importFile(source, QStringLiteral("big.bin"), nullptr, stop.options());
            if (imported) {
                steps = stop.calls;
                break;
            }
            ASSERT_EQ(v.container->lastImportFailure(), ImportFailure::Cancelled);
            ASSERT_TRUE(v.bytes() == before) << "the vault file changed, size " << v.bytes().size() << " was "
                                             << before.size();
            EXPECT_EQ(v.container->generationCounter(), generation);
            EXPECT_EQ(v.container->listEntries().size(), 1u);
            EXPECT_TRUE(test::readWholeFile(source) == contents);
            const struct stat sourceNow = statOf(source);
            EXPECT_EQ(sourceNow.st_ino, sourceBefore.st_ino);
            EXPECT_EQ(sourceNow.st_mtim.tv_nsec, sourceBefore.st_mtim.tv_nsec);
        }
        // One report before the first window and one after each of the six.
        EXPECT_EQ(steps, 7);
        EXPECT_EQ(v.container->readFileBytes(QStringLiteral("big.bin")), contents);
    }
}

// 3001 bytes go out in four windows, three full and one of a single byte, giving five reports. A
// cancel must neither create a file nor touch an existing "old" one, and a success must replace it
// in place, with no stray file left in the folder.
TEST(StreamedExport, CancelAtEveryProgressStepLeavesNothingBehind)
{
    Vault v;
    const Bytes contents = test::patternBytes(3 * kWindow + 1, 4);
    ASSERT_TRUE(v.import(QStringLiteral("doc.pdf"), contents));
    for (bool destinationExists : {false, true}) {
        const QString folder = test::makeScratchDir();
        const QString destination = QDir(folder).filePath(QStringLiteral("doc.pdf"));
        const Bytes old = {'o', 'l', 'd'};
        if (destinationExists)
            test::writeFile(folder, QStringLiteral("doc.pdf"), old);
        for (int k = 1;; ++k) {
            SCOPED_TRACE(testing::Message() << "destination exists " << destinationExists << ", step " << k);
            StopAt stop{k};
            if (v.container->exportFile(QStringLiteral("doc.pdf"), destination, stop.options())) {
                EXPECT_EQ(stop.calls, 5);  // before the first window and after each of four
                break;
            }
            ASSERT_EQ(v.container->lastExportFailure(), ExportFailure::Cancelled);
            EXPECT_EQ(filesIn(folder), destinationExists ? QStringList{QStringLiteral("doc.pdf")} : QStringList{});
            if (destinationExists) {
                EXPECT_TRUE(test::readWholeFile(destination) == old);
            }
        }
        EXPECT_TRUE(test::readWholeFile(destination) == contents);
        EXPECT_EQ(filesIn(folder), QStringList{QStringLiteral("doc.pdf")});
    }
}

TEST(StreamedExport, DamageFoundOnlyAtTheTagLeavesNothingBehind)
{
    // 4010 bytes make five windows, four full and one of 10 bytes, giving six reports. In the
    // blob, the ciphertext spans offsets 25 to n + 24 and the tag spans n + 25 to n + 40; the
    // cases hit both ends of each.
    const std::size_t n = 4 * kWindow + 10;
    const struct {
        const char* name;
        std::size_t at;  // offset in the blob
    } damages[] = {
        {"last tag byte", n + 40},
        {"first tag byte", n + 25},
        {"last ciphertext byte, in the last window", n + 24},
        {"first ciphertext byte", 25},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        Vault v;
        const Bytes contents = test::patternBytes(n, 8);
        ASSERT_TRUE(v.import(QStringLiteral("scan.tiff"), contents));
        const auto raw = test::rawEntries(v.image->bytes, v.key);
        ASSERT_EQ(raw.size(), 2u);
        // The second blob is the last thing in the file.
        const std::size_t blobAt = v.image->bytes.size() - raw[1].blob.size();
        // Flips the lowest bit of one byte of the second entry's blob in the stored image.
        v.image->bytes[blobAt + d.at] ^= 0x01;
        for (bool destinationExists : {false, true}) {
            const QString folder = test::makeScratchDir();
            const QString destination = QDir(folder).filePath(QStringLiteral("scan.tiff"));
            if (destinationExists)
                test::writeFile(folder, QStringLiteral("scan.tiff"), {'k', 'e', 'e', 'p'});
            int reports = 0;
            TransferOptions options;
            options.windowBytes = kWindow;
            // Always answers true, and only counts the reports.
            options.progress = [&](qint64, qint64) { return ++reports > 0; };
            EXPECT_FALSE(v.container->exportFile(QStringLiteral("scan.tiff"), destination, options));
            EXPECT_EQ(v.container->lastExportFailure(), ExportFailure::NotAuthentic);
            EXPECT_EQ(reports, 6) << "the damage is found only after every window was written";
            EXPECT_EQ(filesIn(folder), destinationExists ? QStringList{QStringLiteral("scan.tiff")} : QStringList{});
            if (destinationExists) {
                EXPECT_TRUE(test::readWholeFile(destination) == (Bytes{'k', 'e', 'e', 'p'}));
            }
        }
        // A whole-entry read of the damaged blob is refused too.
        EXPECT_FALSE(v.container->readFileBytes(QStringLiteral("scan.tiff")));
    }
}

// Changes the 6000-byte source at the second report, after its first window was read: by
// appending, by truncating to half or by one byte, or by overwriting the byte at offset 5000 while
// keeping the size. Each must end as SourceChanged with the vault unchanged and no entry added.
TEST(StreamedImport, ASourceThatChangesWhileItIsReadIsRefused)
{
    const std::size_t n = 6 * kWindow;
    const struct {
        const char* name;
        std::function<void(const QString&)> change;
    } changes[] = {
        {"grows",
         [](const QString& p) {
             // The appended bytes reach the file when f goes out of scope and closes it.
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("more");
         }},
        {"shrinks", [n](const QString& p) { QFile f(p); ASSERT_TRUE(f.resize(static_cast<qint64>(n / 2))); }},
        {"shrinks by one byte", [n](const QString& p) { QFile f(p); ASSERT_TRUE(f.resize(static_cast<qint64>(n - 1))); }},
        {"rewritten in place", [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.seek(static_cast<qint64>(5 * kWindow)));
             f.write("x");
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        Vault v;
        const QString source = test::writeFile(v.dir, QStringLiteral("log.txt"), test::patternBytes(n, 2));
        const Bytes before = v.bytes();
        int calls = 0;
        TransferOptions options;
        options.windowBytes = kWindow;
        options.progress = [&](qint64, qint64) {
            if (++calls == 2)
                c.change(source);
            return true;
        };
        EXPECT_FALSE(v.container->importFile(source, QStringLiteral("log.txt"), nullptr, options));
        EXPECT_EQ(v.container->lastImportFailure(), ImportFailure::SourceChanged);
        EXPECT_TRUE(v.bytes() == before);
        EXPECT_FALSE(v.container->contains(QStringLiteral("log.txt")));
    }
}

namespace {

// Imports contents as "a.bin", or exports "a.bin" (in the vault already) to destination.
bool transferA(Vault& v, bool exporting, const Bytes& contents, const QString& destination,
               const TransferOptions& options)
{
    // For an export, a.bin must already be in the vault. For an import, contents are written to
    // "src" first and destination is ignored.
    return exporting ? v.container->exportFile(QStringLiteral("a.bin"), destination, options)
                     : v.container->importFile(test::writeFile(v.dir, QStringLiteral("src"), contents),
                                               QStringLiteral("a.bin"), nullptr, options);
}

}  // namespace

// At the second report, four other operations are tried and must all be refused. At the third, the
// session is wiped, which must stop the transfer and commit nothing. Afterwards the reopened vault
// holds only kept.txt, plus a.bin when exporting.
TEST(StreamedTransfer, ASessionWipeDuringProgressStopsItAndCommitsNothing)
{
    // The progress callback runs the event loop, where an idle lock may wipe the session.
    for (bool exporting : {false, true}) {
        SCOPED_TRACE(exporting ? "export" : "import");
        Vault v;
        const Bytes contents = test::patternBytes(4 * kWindow, 3);
        if (exporting) {
            ASSERT_TRUE(v.import(QStringLiteral("a.bin"), contents));
        }
        const Bytes before = v.bytes();
        const QString destination = QDir(test::makeScratchDir()).filePath(QStringLiteral("a.bin"));
        bool refusedMeanwhile = false;
        int calls = 0;
        TransferOptions options;
        options.windowBytes = kWindow;
        options.progress = [&](qint64, qint64) {
            if (++calls == 2) {
                // Nothing else may touch the vault while a transfer runs.
                refusedMeanwhile = !v.container->removeFile(QStringLiteral("kept.txt"))
                    && !v.container->readFileBytes(QStringLiteral("kept.txt"))
                    && !v.container->exportFile(QStringLiteral("kept.txt"), destination + QStringLiteral(".2"))
                    && !v.container->importFile(test::writeFile(v.dir, QStringLiteral("other"), {1}),
                                                QStringLiteral("other"));
            }
            if (calls == 3)
                v.container->lockSynchronously();
            return true;
        };
        const bool done = transferA(v, exporting, contents, destination, options);
        EXPECT_FALSE(done);
        EXPECT_TRUE(refusedMeanwhile);
        // When importing, nothing is ever written to destination, so this check only bites for the
        // export.
        EXPECT_FALSE(QFileInfo::exists(destination));
        EXPECT_TRUE(v.bytes() == before);
        const auto state = test::reopenCopy(v.bytes(), v.key);
        ASSERT_TRUE(state && state->contents);
        EXPECT_EQ(state->contents->size(), exporting ? 2u : 1u);
    }
}

// A key change from the event loop a transfer runs (the configure dialog) is refused, not
// interleaved with it: the transfer ends as it would have, under the key it began with.
TEST(StreamedTransfer, KeyChangesAreRefusedWhileATransferRuns)
{
    // Tries rekey and migration at the second report, expecting both refused. The transfer then
    // completes under the key it began with, and both calls succeed once it is over.
    for (bool exporting : {false, true}) {
        SCOPED_TRACE(exporting ? "export" : "import");
        Vault v;
        const Bytes contents = test::patternBytes(4 * kWindow, 5);
        if (exporting) {
            ASSERT_TRUE(v.import(QStringLiteral("a.bin"), contents));
        }
        const Bytes before = v.bytes();
        const crypto::SecureBuffer newKey = test::keyFromSeed(7);
        const QString destination = QDir(test::makeScratchDir()).filePath(QStringLiteral("a.bin"));
        int calls = 0;
        // These start at values the refused calls never give (-1 and true), so the checks fail if
        // the second report never runs.
        int rekeyed = -1;
        bool migrated = true;
        TransferOptions options;
        options.windowBytes = kWindow;
        options.progress = [&](qint64, qint64) {
            if (++calls == 2) {
                rekeyed = v.container->rekey(newKey);
                migrated = v.container->migrateToCurrentFormat();
            }
            return true;
        };
        const bool done = transferA(v, exporting, contents, destination, options);
        EXPECT_TRUE(done);
        EXPECT_EQ(rekeyed, VaultContainer::RekeyFailedUnchanged);
        EXPECT_FALSE(migrated) << "refused, though this vault needs no migration";
        if (exporting) {
            EXPECT_TRUE(v.bytes() == before);
            EXPECT_TRUE(test::readWholeFile(destination) == contents);
        }
        // Still reopened under the old key, since the rekey attempted during the transfer was
        // refused.
        const auto state = test::reopenCopy(v.bytes(), v.key);
        ASSERT_TRUE(state && state->contents);
        EXPECT_EQ(state->contents->size(), 2u);
        EXPECT_EQ(state->contents->at(QStringLiteral("a.bin")), contents);
        // Once the transfer is over the same calls go through.
        EXPECT_TRUE(v.container->migrateToCurrentFormat());
        // After this, only newKey opens the image, and a.bin still decrypts to its exact bytes.
        EXPECT_EQ(v.container->rekey(newKey), VaultContainer::RekeyDone);
        const auto rekeyedState = test::reopenCopy(v.bytes(), newKey);
        ASSERT_TRUE(rekeyedState && rekeyedState->contents);
        EXPECT_EQ(rekeyedState->contents->at(QStringLiteral("a.bin")), contents);
    }
}
