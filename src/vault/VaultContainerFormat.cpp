// On-disk layout of the container: header slots, index slots and the commit protocol.
#include "vault/VaultContainer.h"

#include "crypto/AeadCipher.h"
#include "vault/VaultPlatform.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace dorvex::vault {

using crypto::AeadCipher;
using crypto::secureZero;

namespace {

// Stores v little-endian, lowest byte first: 0x01020304 becomes the bytes 04 03 02 01. getU32
// reverses this, so the two must stay in step.
void putU32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void putU64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Rebuilds the value by walking from the highest byte at p[3] down to p[0], shifting the value
// left by 8 before each byte, which matches putU32's little-endian order.
std::uint32_t getU32(const unsigned char* p)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::uint64_t getU64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Appends the 8 little-endian bytes of v. indexAadFor relies on each number taking this fixed
// width.
void appendU64(std::vector<unsigned char>& out, std::uint64_t v)
{
    unsigned char b[8];
    putU64(b, v);
    out.insert(out.end(), b, b + 8);
}

// Appends the raw UTF-8 bytes with no length prefix or terminator.
void appendUtf8(std::vector<unsigned char>& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    out.insert(out.end(), utf8.begin(), utf8.end());
}

// The vault id is left out of the checksum so that a damaged id can be recovered by the caller.
void headerChecksum(const unsigned char* header, unsigned char* out)
{
    crypto::detail::ensureSodiumInitialized();
    // Copies the 84 header bytes that come before the checksum field (offset 84), so the id can be
    // zeroed without touching the caller's buffer.
    unsigned char copy[84];
    std::memcpy(copy, header, sizeof copy);
    std::memset(copy + 40, 0, VaultContainer::kVaultIdBytes);
    // A keyless BLAKE2b hash (libsodium generichash) of the copy, cut to kChecksumBytes.
    // writeHeader stores it at offset 84, and Header::parse recomputes and compares it.
    crypto_generichash(out, VaultContainer::kChecksumBytes, copy, sizeof copy, nullptr, 0);
}

// The index stores 64-bit values as decimal strings, because JSON numbers are doubles and lose
// precision above 2^53. A missing, non-string or malformed value yields 0, so callers that must
// tell 0 from absent check isString first, as readIndex does for the generation.
quint64 parseDecimal(const QJsonValue& value)
{
    bool ok = false;
    const quint64 v = value.toString().toULongLong(&ok, 10);
    return ok ? v : 0;
}

QString decimal(quint64 v)
{
    return QString::number(v);
}

// Reinterprets the unsigned value for the store's signed offset and length parameters.
qint64 toSigned(quint64 v)
{
    return static_cast<qint64>(v);
}

// Reads the first bytes of a path without blocking on anything that is not a regular file.
QByteArray readPrefix(const QString& path, qint64 length)
{
    // A negative descriptor means the path could not be opened as a regular file, and an empty
    // array is returned.
    const int fd = platform::openRegularFileForReading(path);
    if (fd < 0)
        return {};
    QFile file;
    // With AutoCloseHandle the QFile owns fd once open succeeds. It is closed here only on the
    // failure path.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        platform::closeDescriptor(fd);
        return {};
    }
    // May return fewer than length bytes for a short file, so callers check the size before
    // indexing.
    return file.read(length);
}

}  // namespace

// One decoded header slot plus the checks made on it. It is filled only by parse and holds no raw
// bytes.
struct VaultContainer::Header {
    // Which slot (0 or 1) the bytes came from. It sets the expected index location in damaged()
    // and the slot chosen for loading.
    int slot = 0;
    std::uint32_t formatVersion = 0;
    quint64 indexOffset = 0;
    quint64 indexCapacity = 0;
    quint64 indexLength = 0;
    QString vaultId;
    quint64 generation = 0;
    bool hasMagic = false;
    bool checksumValid = false;
    bool checksumBlank = false;

    // Decodes one header slot. The fields are magic at 0, version at 8, index offset, capacity and
    // length at 16, 24 and 32, the vault id from 40, the generation at 76 and the checksum at 84.
    // It fills every field even when the magic or checksum fails, so damaged() can still inspect
    // them.
    static Header parse(const unsigned char* bytes, int slot)
    {
        Header h;
        h.slot = slot;
        h.hasMagic = std::memcmp(bytes, kMagic, 8) == 0;
        h.formatVersion = getU32(bytes + 8);
        h.indexOffset = getU64(bytes + 16);
        h.indexCapacity = getU64(bytes + 24);
        h.indexLength = getU64(bytes + 32);
        const auto* id = reinterpret_cast<const char*>(bytes + 40);
        // The id field is NUL-padded. strnlen stops at the first NUL or at kVaultIdBytes, so an id
        // that fills the field has no terminator.
        h.vaultId = QString::fromUtf8(id, static_cast<qsizetype>(::strnlen(id, kVaultIdBytes)));
        h.generation = getU64(bytes + 76);
        unsigned char sum[kChecksumBytes];
        headerChecksum(bytes, sum);
        // Constant-time comparison of the recomputed checksum with the stored one.
        h.checksumValid = sodium_memcmp(sum, bytes + 84, kChecksumBytes) == 0;
        // Legacy headers are written with this field all zero (writeHeader only checksums the
        // current format), which is how damaged() recognises an intact legacy slot.
        h.checksumBlank = std::all_of(bytes + 84, bytes + 84 + kChecksumBytes, [](unsigned char b) { return b == 0; });
        return h;
    }

    [[nodiscard]] bool validCurrent() const { return hasMagic && formatVersion == kFormatVersion && checksumValid; }
    // Legacy headers carry no checksum, so they are accepted on magic and version alone.
    [[nodiscard]] bool legacy() const { return hasMagic && formatVersion == kLegacyFormatVersion; }

    // A header of this slot that went bad, as opposed to a slot never written (zeros), wiped by a
    // re-key (random bytes) or left over from the old single-slot format. One flipped byte
    // leaves either the magic or the slot's own index location intact.
    [[nodiscard]] bool damaged() const
    {
        if (validCurrent() || (legacy() && checksumBlank))
            return false;
        // The offset a current-format index in this slot must have. For slot 1 that is
        // kHeaderAreaSize + kIndexCapacity, the same formula commitIndexAndHeader uses to place
        // the index.
        const quint64 ownOffset = static_cast<quint64>(kHeaderAreaSize) + static_cast<quint64>(slot) * kIndexCapacity;
        return hasMagic || (formatVersion == kFormatVersion && indexOffset == ownOffset && indexCapacity == kIndexCapacity);
    }

    // Picks the header to load from slot 0 and (when readable) slot 1.
    static std::optional<Header> choose(const unsigned char* slot0, const unsigned char* slot1)
    {
        // Slot 0 is always parsed; slot 1 only when the caller could read it.
        const Header h0 = parse(slot0, 0);
        const std::optional<Header> h1 = slot1 ? std::optional<Header>(parse(slot1, 1)) : std::nullopt;
        const bool valid1 = h1 && h1->validCurrent();
        if (h0.validCurrent() && valid1)
            return h1->generation > h0.generation ? *h1 : h0;
        if (h0.validCurrent())
            return h0;
        if (valid1)
            return *h1;
        // A legacy header is only ever taken from slot 0, and only when neither slot holds a valid
        // current-format header.
        if (h0.legacy())
            return h0;
        return std::nullopt;
    }
};

bool VaultContainer::looksLikeContainer(const QString& path)
try {
    // A re-key that committed into the second slot wipes the first one, magic included, so the
    // second slot's magic counts as well.
    const QByteArray prefix = readPrefix(path, kHeaderSize + 8);
    // True only when eight bytes are available at offset and they equal kMagic. A short or empty
    // prefix therefore gives false instead of reading out of bounds.
    const auto magicAt = [&prefix](qsizetype offset) {
        return prefix.size() >= offset + 8 && std::memcmp(prefix.constData() + offset, kMagic, 8) == 0;
    };
    return magicAt(0) || magicAt(kHeaderSize);
} catch (...) {
    logCaughtException("VaultContainer::looksLikeContainer");
    return false;
}

QString VaultContainer::peekVaultId(const QString& path)
try {
    // Reads both header slots when the file is long enough. A file holding only the first slot is
    // still examined, with slot 1 treated as unreadable.
    const QByteArray bytes = readPrefix(path, kHeaderAreaSize);
    if (bytes.size() < kHeaderSize)
        return {};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto chosen = Header::choose(p, bytes.size() >= kHeaderAreaSize ? p + kHeaderSize : nullptr);
    if (!chosen)
        return {};
    // Re-reads the id from the raw bytes of the chosen slot.
    const unsigned char* slot = p + chosen->slot * kHeaderSize;
    const auto* id = reinterpret_cast<const char*>(slot + 40);
    return QString::fromUtf8(id, static_cast<qsizetype>(::strnlen(id, kVaultIdBytes)));
} catch (...) {
    logCaughtException("VaultContainer::peekVaultId");
    return {};
}

std::optional<quint64> VaultContainer::peekGenerationCounter(const QString& path)
try {
    const QByteArray bytes = readPrefix(path, kHeaderAreaSize);
    if (bytes.size() < kHeaderSize)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto chosen = Header::choose(p, bytes.size() >= kHeaderAreaSize ? p + kHeaderSize : nullptr);
    if (!chosen)
        return std::nullopt;
    return chosen->generation;
} catch (...) {
    logCaughtException("VaultContainer::peekGenerationCounter");
    return std::nullopt;
}

// Same choice as the path overload, but read through an already open block store. A failed read of
// slot 1 leaves slot 0 to decide alone.
std::optional<quint64> VaultContainer::peekGenerationCounter(IVaultBlockStore& store)
try {
    if (!store.isOpen())
        return std::nullopt;
    unsigned char s0[kHeaderSize];
    unsigned char s1[kHeaderSize];
    if (!store.readAt(0, s0, kHeaderSize))
        return std::nullopt;
    const bool have1 = store.readAt(kHeaderSize, s1, kHeaderSize);
    const auto chosen = Header::choose(s0, have1 ? s1 : nullptr);
    if (!chosen)
        return std::nullopt;
    return chosen->generation;
} catch (...) {
    logCaughtException("VaultContainer::peekGenerationCounter");
    return std::nullopt;
}

bool VaultContainer::boundsAcceptable(const Header& header) const
{
    // The slot capacity is fixed by the format; a header naming any other would have the index
    // read allocate whatever it claims (up to the size of a sparse file) before it is authenticated.
    const quint64 capacity = header.formatVersion == kFormatVersion         ? kIndexCapacity
                             : header.formatVersion == kLegacyFormatVersion ? kLegacyIndexCapacity
                                                                            : 0;
    if (capacity == 0 || header.indexCapacity != capacity)
        return false;
    const qint64 fileSize = store_->size();
    if (fileSize < 0)
        return false;
    const auto size = static_cast<quint64>(fileSize);
    // Checking capacity against size - indexOffset, after indexOffset <= size, avoids the
    // wrap-around that indexOffset + indexCapacity could hit. Example: with size 1000, offset 900
    // and capacity 200, 200 > 100 rejects the header.
    return header.indexLength <= header.indexCapacity && header.indexOffset <= size &&
           header.indexCapacity <= size - header.indexOffset;
}

// Tests whether the index stored in a slot decrypts as the given generation. It uses the slot's
// fixed offset and the current-format AAD, not whatever the slot's possibly damaged header claims.
bool VaultContainer::indexAuthenticatesAt(int slot, quint64 length, quint64 generation) const
{
    // Slot 0's index starts right after the header area and slot 1's one kIndexCapacity later.
    const quint64 offset = static_cast<quint64>(kHeaderAreaSize) + static_cast<quint64>(slot) * kIndexCapacity;
    const qint64 fileSize = store_->size();
    if (length < 24 + AeadCipher::kOverheadBytes || length > kIndexCapacity || fileSize < 0 ||
        offset + length > static_cast<quint64>(fileSize))
        return false;
    std::vector<unsigned char> blob(length);
    if (!store_->readAt(toSigned(offset), blob.data(), toSigned(length)))
        return false;
    const std::vector<unsigned char> aad = indexAadFor(offset, kIndexCapacity, generation, kFormatVersion);
    // Decryption is only a test. The plaintext is wiped right away and never parsed.
    const bool ok =
        AeadCipher::openInPlace(vaultKey_, blob.data(), blob.data() + 24, blob.size() - 24, aad.data(), aad.size());
    secureZero(blob);
    return ok;
}

// Called after a header was chosen, with the other slot. It decides whether the other slot's
// damage may have destroyed a newer state than the one loaded.
void VaultContainer::noteDamagedOtherSlot(const Header& other)
{
    if (!other.damaged())
        return;
    // The other slot is the older one when its index still opens as the previous generation,
    // or when its generation, the one field that could tell, says so.
    if (generation_ > 0 && (other.generation == generation_ - 1 ||
                            indexAuthenticatesAt(other.slot, other.indexLength, generation_ - 1)))
        return;
    // Otherwise it may have held a newer state, which the rollback record may have accepted.
    openedAtPreviousState_ = true;
    // Saturating increment, so a generation at the maximum does not wrap to 0.
    const quint64 next = generation_ == std::numeric_limits<quint64>::max() ? generation_ : generation_ + 1;
    // Example: loaded generation 7 and the damaged slot claims 12 gives 12, so writeIndex next
    // writes 13. If it claims 3 and its index does not open as generation 6, the result is 8.
    damagedGeneration_ = std::max({damagedGeneration_, other.generation, next});
}

void VaultContainer::persistRecovery()
{
    // Committing the older state again at a generation the rollback record may already hold
    // for the lost one would let that record take it for the newer state.
    if (generation_ > damagedGeneration_)
        return;
    // commitIndexAndHeader writes at max(generation_, damagedGeneration_) + 1, so the recommitted
    // state lands above the lost one's generation.
    if (!commitIndexAndHeader()) {
        qWarning("%s", "VaultContainer: recovered by falling back to the other index slot, but could not persist "
                       "the recovery -- the vault opened successfully and remains fully usable; recovery will be "
                       "retried on the next successful open.");
    }
}

// Loads the chosen header's fields into the members that readIndex and the commit path use. The
// index itself is not read here.
bool VaultContainer::readHeader()
{
    unsigned char s0[kHeaderSize];
    unsigned char s1[kHeaderSize];
    if (!store_->readAt(0, s0, kHeaderSize))
        return false;
    const bool have1 = store_->readAt(kHeaderSize, s1, kHeaderSize);
    const auto chosen = Header::choose(s0, have1 ? s1 : nullptr);
    if (!chosen || !boundsAcceptable(*chosen))
        return false;
    indexOffset_ = chosen->indexOffset;
    indexCapacity_ = chosen->indexCapacity;
    indexLength_ = chosen->indexLength;
    currentSlot_ = chosen->slot;
    // A vault id set before the call is kept, so readIndex later checks the index against it
    // rather than against what the file claims.
    if (vaultId_.isEmpty())
        vaultId_ = chosen->vaultId;
    formatVersion_ = chosen->formatVersion;
    generation_ = chosen->generation;
    // Whichever slot was not chosen is re-parsed and checked for damage. Slot 1 is skipped when it
    // could not be read.
    if (chosen->slot == 1)
        noteDamagedOtherSlot(Header::parse(s0, 0));
    else if (have1)
        noteDamagedOtherSlot(Header::parse(s1, 1));
    return true;
}

// Reads, decrypts and parses the index that readHeader or tryFallbackHeaderAndIndex selected.
// entries_ and the other members are replaced only after every check passes.
bool VaultContainer::readIndex()
{
    // The 24-byte nonce plus the cipher overhead, i.e. the size of a blob with empty plaintext.
    const quint64 minimum = 24 + AeadCipher::kOverheadBytes;
    if (indexLength_ < minimum || indexLength_ > indexCapacity_)
        return false;
    std::vector<unsigned char> blob(indexLength_);
    if (!store_->readAt(toSigned(indexOffset_), blob.data(), toSigned(indexLength_)))
        return false;
    const std::vector<unsigned char> aad = indexAad();
    if (!AeadCipher::openInPlace(vaultKey_, blob.data(), blob.data() + 24, blob.size() - 24, aad.data(),
                                 aad.size())) {
        secureZero(blob);
        return false;
    }
    // The plaintext starts one byte after the 24-byte nonce, following the layout written by
    // writeIndex, and its length is the blob size minus that fixed framing.
    QByteArray json(reinterpret_cast<const char*>(blob.data()) + 25, static_cast<qsizetype>(blob.size() - minimum));
    secureZero(blob);
    const QJsonDocument document = QJsonDocument::fromJson(json);
    secureZero(json);
    if (!document.isObject())
        return false;
    const QJsonObject root = document.object();
    // The vault id and generation inside the authenticated JSON must agree with the header, so a
    // valid index cannot be paired with a header for some other state.
    if (root.value(QStringLiteral("vaultId")).toString() != vaultId_)
        return false;
    const QJsonValue generationValue = root.value(QStringLiteral("generationCounter"));
    if (!generationValue.isString() || parseDecimal(generationValue) != generation_)
        return false;

    std::vector<IndexEntry> entries;
    const QJsonArray array = root.value(QStringLiteral("entries")).toArray();
    entries.reserve(static_cast<std::size_t>(array.size()));
    // Missing or wrongly typed entry fields are not rejected. They decode to empty strings, 0, or
    // an invalid date.
    for (const QJsonValue& value : array) {
        const QJsonObject object = value.toObject();
        IndexEntry entry;
        entry.name = object.value(QStringLiteral("name")).toString();
        entry.size = object.value(QStringLiteral("size")).toInteger();
        entry.importedAt = QDateTime::fromString(object.value(QStringLiteral("importedAt")).toString(), Qt::ISODate);
        entry.dataOffset = toSigned(parseDecimal(object.value(QStringLiteral("dataOffset"))));
        entry.dataLength = toSigned(parseDecimal(object.value(QStringLiteral("dataLength"))));
        const QByteArray wrapped =
            QByteArray::fromBase64(object.value(QStringLiteral("wrappedFileKey")).toString().toLatin1());
        entry.wrappedFileKey.assign(wrapped.begin(), wrapped.end());
        entry.entryId = object.value(QStringLiteral("entryId")).toString();
        entries.push_back(std::move(entry));
    }
    cipherSuiteVersion_ = root.value(QStringLiteral("cipherSuiteVersion")).toInt(0);
    nextAppendOffset_ = parseDecimal(root.value(QStringLiteral("nextAppendOffset")));
    // Wipes the wrapped keys of the entries being replaced before their memory is released.
    for (IndexEntry& old : entries_)
        secureZero(old.wrappedFileKey);
    entries_ = std::move(entries);
    return true;
}

// Used when the index named by the chosen header fails to load. It switches to the other slot's
// header and index. Only the dual-slot format has a second copy.
bool VaultContainer::tryFallbackHeaderAndIndex()
{
    if (formatVersion_ != kFormatVersion)
        return false;
    const int other = 1 - currentSlot_;
    unsigned char bytes[kHeaderSize];
    if (!store_->readAt(other * kHeaderSize, bytes, kHeaderSize))
        return false;
    const Header header = Header::parse(bytes, other);
    // The other slot must pass the same checksum and bounds checks as a normal open.
    if (!header.validCurrent() || !boundsAcceptable(header))
        return false;
    // Saved before generation_ is overwritten, because it marks the state that was lost.
    const quint64 failedGeneration = generation_;
    indexOffset_ = header.indexOffset;
    indexCapacity_ = header.indexCapacity;
    indexLength_ = header.indexLength;
    currentSlot_ = other;
    if (vaultId_.isEmpty())
        vaultId_ = header.vaultId;
    generation_ = header.generation;
    if (!readIndex())
        return false;
    // The header that failed named the newest state; whatever it held is lost.
    openedAtPreviousState_ = true;
    damagedGeneration_ = std::max(damagedGeneration_, failedGeneration);
    persistRecovery();
    return true;
}

// AAD for the index at the members' current location, generation and format.
std::vector<unsigned char> VaultContainer::indexAad() const
{
    return indexAadFor(indexOffset_, indexCapacity_, generation_, formatVersion_);
}

// Binds the index ciphertext to vault id, machine id, location, capacity, generation and format. A
// blob copied to the other slot, or replayed from an older generation, then fails to authenticate.
std::vector<unsigned char> VaultContainer::indexAadFor(quint64 offset, quint64 capacity, quint64 generation,
                                                       std::uint32_t formatVersion) const
{
    std::vector<unsigned char> aad;
    appendUtf8(aad, vaultId_);
    appendUtf8(aad, machineId_);
    appendU64(aad, offset);
    appendU64(aad, capacity);
    appendU64(aad, generation);
    unsigned char version[4];
    putU32(version, formatVersion);
    aad.insert(aad.end(), version, version + 4);
    return aad;
}

// Binds an entry's data to the vault, the entry's own id and the machine id.
std::vector<unsigned char> VaultContainer::entryAad(const IndexEntry& entry) const
{
    std::vector<unsigned char> aad;
    appendUtf8(aad, vaultId_);
    appendUtf8(aad, entry.entryId);
    appendUtf8(aad, machineId_);
    return aad;
}

bool VaultContainer::writeIndex()
{
    // Never below a damaged newer state's generation (see persistRecovery).
    const quint64 previous = generation_;
    // Example: generation_ 7 and damagedGeneration_ 12 give 13. Refusing at the maximum keeps the
    // counter from wrapping to 0.
    const quint64 base = std::max(generation_, damagedGeneration_);
    if (base == std::numeric_limits<quint64>::max())
        return false;
    // Bumped before sealing because the new generation is both in the JSON and in the AAD, and it
    // is restored below if the write does not happen.
    generation_ = base + 1;
    QJsonArray array;
    for (const IndexEntry& entry : entries_) {
        QJsonObject object;
        object.insert(QStringLiteral("name"), entry.name);
        object.insert(QStringLiteral("size"), entry.size);
        // Times are stored in UTC ISO form, which readIndex parses back with Qt::ISODate.
        object.insert(QStringLiteral("importedAt"), entry.importedAt.toUTC().toString(Qt::ISODate));
        object.insert(QStringLiteral("dataOffset"), decimal(static_cast<quint64>(entry.dataOffset)));
        object.insert(QStringLiteral("dataLength"), decimal(static_cast<quint64>(entry.dataLength)));
        const QByteArray wrapped(reinterpret_cast<const char*>(entry.wrappedFileKey.data()),
                                 static_cast<qsizetype>(entry.wrappedFileKey.size()));
        object.insert(QStringLiteral("wrappedFileKey"), QString::fromLatin1(wrapped.toBase64()));
        object.insert(QStringLiteral("entryId"), entry.entryId);
        array.append(object);
    }
    QJsonObject root;
    root.insert(QStringLiteral("vaultId"), vaultId_);
    root.insert(QStringLiteral("generationCounter"), decimal(generation_));
    root.insert(QStringLiteral("machineId"), machineId_);
    root.insert(QStringLiteral("cipherSuiteVersion"), cipherSuiteVersion_);
    root.insert(QStringLiteral("nextAppendOffset"), decimal(nextAppendOffset_));
    root.insert(QStringLiteral("entries"), array);
    QByteArray json = QJsonDocument(root).toJson(QJsonDocument::Compact);

    // nonce | suite | ciphertext | tag, sealed in place.
    const std::size_t total = 24 + AeadCipher::kOverheadBytes + static_cast<std::size_t>(json.size());
    std::vector<unsigned char> blob(total);
    // A fresh random 24-byte nonce for every index write.
    randombytes_buf(blob.data(), 24);
    std::memcpy(blob.data() + 25, json.constData(), static_cast<std::size_t>(json.size()));
    secureZero(json);
    const std::vector<unsigned char> aad = indexAad();
    AeadCipher::sealInPlace(vaultKey_, blob.data(), blob.data() + 24, total - 24 - AeadCipher::kOverheadBytes,
                            aad.data(), aad.size());
    // indexFull_ tells callers the failure came from size, not I/O. Nothing is written when the
    // blob would overflow the slot.
    indexFull_ = total > indexCapacity_;
    if (indexFull_ || !store_->writeAt(toSigned(indexOffset_), blob.data(), toSigned(total))) {
        generation_ = previous;
        return false;
    }
    // indexLength_ changes only after a successful write, and the header that records it is
    // written later.
    indexLength_ = total;
    return true;
}

// Builds a header from the members and writes it to the given slot. The buffer starts zeroed, so
// the reserved bytes and the id's padding are zero.
bool VaultContainer::writeHeader(int slot)
{
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, kMagic, 8);
    putU32(header + 8, formatVersion_);
    putU32(header + 12, 0);
    putU64(header + 16, indexOffset_);
    putU64(header + 24, indexCapacity_);
    putU64(header + 32, indexLength_);
    const QByteArray id = vaultId_.toUtf8();
    // An id longer than kVaultIdBytes is truncated with no terminator, and parse reads it back
    // with strnlen.
    std::memcpy(header + 40, id.constData(), std::min<std::size_t>(kVaultIdBytes, static_cast<std::size_t>(id.size())));
    putU64(header + 76, generation_);
    // Legacy headers keep a zero checksum field, which Header::damaged() counts as intact.
    if (formatVersion_ == kFormatVersion)
        headerChecksum(header, header + 84);
    return store_->writeAt(slot * kHeaderSize, header, kHeaderSize);
}

// Commits the in-memory index and its header. On any failure, offset, length and generation are
// put back as they were. headerWritten, when given, reports whether the on-disk state may already
// have changed.
bool VaultContainer::commitIndexAndHeader(bool* headerWritten)
{
    const quint64 savedOffset = indexOffset_;
    const quint64 savedLength = indexLength_;
    const quint64 savedGeneration = generation_;
    indexFull_ = false;
    const auto restore = [&] {
        indexOffset_ = savedOffset;
        indexLength_ = savedLength;
        generation_ = savedGeneration;
    };
    // Every caller undoes its change in memory on failure; an exception would skip that.
    try {
        // In the legacy format the index is overwritten in place, so the disk may have changed as
        // soon as writeIndex succeeds.
        if (formatVersion_ != kFormatVersion) {
            // The old single-slot layout is rewritten in place; it is migrated on open for that reason.
            const bool indexWritten = writeIndex();
            if (indexWritten && headerWritten != nullptr)
                *headerWritten = true;
            if (!indexWritten || !writeHeader(0) || !store_->flush()) {
                restore();
                return false;
            }
            return true;
        }
        // The new index always goes to the slot not currently in use, leaving the live one
        // untouched until the new header is durable.
        const int target = 1 - currentSlot_;
        indexOffset_ = static_cast<quint64>(kHeaderAreaSize) + static_cast<quint64>(target) * indexCapacity_;
        // The header may only name an index that is already durable.
        if (!writeIndex() || !store_->flush()) {
            restore();
            return false;
        }
        // From here on the old index sits unchanged in its slot, but the header write below may or
        // may not reach the disk.
        if (headerWritten != nullptr)
            *headerWritten = true;
        // Once this flush succeeds, the higher generation makes choose() pick the new slot on the
        // next open.
        if (!writeHeader(target) || !store_->flush()) {
            restore();
            return false;
        }
        currentSlot_ = target;
        return true;
    } catch (...) {
        restore();
        logCaughtException("VaultContainer::commitIndexAndHeader");
        return false;
    }
}

// Converts a legacy single-slot vault to the dual-slot format by committing into slot 1. It
// returns whether that worked and otherwise leaves the vault usable in the legacy format.
bool VaultContainer::migrateFromLegacyFormat()
{
    // The start of slot 1's index area. The legacy index must end before it.
    const quint64 slot1Start = static_cast<quint64>(kHeaderAreaSize) + kIndexCapacity;
    bool migrated = false;
    // Slot 1 lies inside the old index area; never overwrite the only copy of the old index.
    if (indexOffset_ + indexLength_ <= slot1Start && indexOffset_ <= slot1Start) {
        formatVersion_ = kFormatVersion;
        indexCapacity_ = kIndexCapacity;
        // currentSlot_ is 0 for a legacy header, so this commit writes the index and header into
        // slot 1.
        migrated = commitIndexAndHeader();
    }
    if (!migrated) {
        qWarning("%s", "VaultContainer: could not migrate this vault from format v4 to v5 (dual-slot journaling) -- "
                       "the vault opened successfully and remains fully usable at v4; migration will be retried on "
                       "the next successful open.");
        // Puts back the legacy layout values that were changed for the attempt.
        formatVersion_ = kLegacyFormatVersion;
        indexCapacity_ = kLegacyIndexCapacity;
        currentSlot_ = 0;
        // A header that reached slot 1 before the failure would outrank every later in-place commit.
        static const unsigned char zeros[kHeaderSize] = {};
        // Zeroing slot 1 makes choose() fall back to the legacy header in slot 0. Flushing is only
        // tried once the zeros were written.
        if (store_->writeAt(kHeaderSize, zeros, kHeaderSize))
            static_cast<void>(store_->flush());
    }
    return migrated;
}

}  // namespace dorvex::vault
