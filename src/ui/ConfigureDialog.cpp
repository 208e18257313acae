/*
 * A three-tab configuration dialog (general, security, storage) whose builders create every widget
 * that the two refresh methods then fill from the managers passed in, so the tabs must exist
 * before refreshState and refreshStorageState first run. The security tab drives two-factor
 * enrolment, the auto-lock timeout, the password change and the recovery code display. The storage
 * tab edits the size limit, the container location, the hidden attribute and a scheduled vault
 * deletion. Key-changing work goes to the dorvex::app key-change functions through
 * keyChangeServices, and any key they return replaces the one given at construction through
 * currentVaultKey. Secrets that were typed or shown are wiped on close, on reject and in
 * wipeContent.
 */
#include "ui/ConfigureDialog.h"

#include "app/KeyChanges.h"

#include "app/PlatformWording.h"
#include "app/QrCode.h"
#include "app/ScreenCapture.h"
#include "core/AuthManager.h"
#include "core/FileProtection.h"
#include "core/IdleLockSettings.h"
#include "core/LocalIntegrityKey.h"
#include "core/PasswordPolicy.h"
#include "core/TwoFactorManager.h"
#include "ui/BusyCursor.h"
#include "ui/RecoveryCodeDialog.h"
#include "ui/SignInSupport.h"
#include "vault/GenerationBinding.h"
#include "vault/OwnFiles.h"
#include "vault/StorageConfig.h"
#include "vault/VaultContainer.h"
#include "vault/VaultRollbackGuard.h"

#include <QCheckBox>
#include <QDir>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <utility>

namespace {

using dorvex::app::platformWording;
using dorvex::app::Wording;
using dorvex::crypto::SecureBuffer;
using dorvex::crypto::secureZero;
using dorvex::vault::StorageConfig;

// Style for a successful outcome in showStatus; a failure takes signin::kErrorStyle instead.
constexpr const char* kSuccessStyle = "color: #7CD992;";
// 1024 * 1024: the size spin box works in whole megabytes, while StorageConfig and the container
// keep bytes.
constexpr qint64 kBytesPerMegabyte = 1048576;
// An override file name equal to this is stored as empty by onApplyLocationClicked, and an empty
// override is shown as this name by refreshStorageState.
const QString kDefaultFileName = QStringLiteral("vault.drvx");

// Walks up the parent chain and returns the nearest scroll area, or null at the top; showStatus
// scrolls it and eventFilter forwards wheel events to it.
QAbstractScrollArea* enclosingScrollArea(QWidget* widget)
{
    for (QWidget* parent = widget->parentWidget(); parent != nullptr; parent = parent->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(parent))
            return area;
    return nullptr;
}

// Colours the label by outcome, sets its text and, inside a QScrollArea, scrolls it into view once
// the layout has caught up.
void showStatus(QLabel* label, const QString& text, bool success)
{
    label->setStyleSheet(QString::fromLatin1(success ? kSuccessStyle : signin::kErrorStyle));
    label->setText(text);
    // The outcome is shown where the user looks: scrolled into view once the page has laid out
    // the new text.
    if (auto* area = qobject_cast<QScrollArea*>(enclosingScrollArea(label)))
        QTimer::singleShot(0, area, [area, label = QPointer<QLabel>(label)] {
            // The zero timer fires after the current event, so the label may already be gone; the
            // QPointer then reads null. Passing area as the timer's context drops the call if the
            // area is destroyed first.
            if (!label)
                return;
            // The new lines grow the label, then the page, then the scroll range, each through a
            // layout request of its own; all of them must have run before the scroll is measured.
            for (int pass = 0; pass < 3; ++pass)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // Scrolls only as far as needed to bring the whole label into the viewport.
            area->ensureWidgetVisible(label);
        });
}

// Appends a word-wrapped label owned by parent; a given role is stored as the dynamic "role"
// property ("heading" or "subtext" in this file), which style rules can match on.
QLabel* addLabel(QVBoxLayout* layout, QWidget* parent, const QString& text, const char* role = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (role != nullptr)
        label->setProperty("role", QString::fromLatin1(role));
    layout->addWidget(label);
    return label;
}

// Starts empty and is filled later through showStatus or setText; the object name is the handle
// other code can find it by.
QLabel* addStatusLabel(QVBoxLayout* layout, QWidget* parent, const char* objectName)
{
    QLabel* label = addLabel(layout, parent, QString());
    label->setObjectName(QString::fromLatin1(objectName));
    return label;
}

// Sunken horizontal separator between the sections of a page.
void addLine(QVBoxLayout* layout, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
}

// Plain button with an object name; the callers connect it and place it in a layout.
QPushButton* makeButton(QWidget* parent, const QString& text, const char* objectName)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    return button;
}

// Echo mode Password masks the typed text; the text is still held by the field until
// scrubPasswordFields clears it.
QLineEdit* makePasswordEdit(QWidget* parent, const char* objectName)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(objectName));
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// A tab's page: its layout (spacing 14) is filled by the caller and closed with a stretch.
QScrollArea* makePage(QWidget* parent, QVBoxLayout*& layout, QWidget*& page)
{
    // Resizable, so the page takes the viewport width and word-wrapped labels reflow to it; a
    // vertical scroll appears only when the content is taller.
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The page is parented to the scroll area at once, and setWidget then hands it to the area,
    // which owns it from there.
    page = new QWidget(scroll);
    layout = new QVBoxLayout(page);
    layout->setSpacing(14);
    scroll->setWidget(page);
    return scroll;
}

// The master password from a prompt over `parent`, as UTF-8 for one call; nothing when
// cancelled. The typed text is wiped here; the caller wipes the result.
std::optional<std::string> askPassword(QWidget* parent, const QString& label)
{
    // getText leaves ok false when the prompt is cancelled.
    bool ok = false;
    QString typed = QInputDialog::getText(parent, QCoreApplication::translate("ConfigureDialog", "Confirm Your Password"),
                                          label, QLineEdit::Password, QString(), &ok);
    // The typed text is wiped on the cancel path as well as on the accept path.
    if (!ok) {
        secureZero(typed);
        return std::nullopt;
    }
    // A UTF-8 std::string that the caller must secureZero after its single use.
    std::string password = signin::utf8Password(typed);
    secureZero(typed);
    return password;
}

// The otpauth URI's secret: the text after "secret=" up to the next "&" or the end.
QString secretOfUri(const QString& uri)
{
    static const QString kKey = QStringLiteral("secret=");
    const qsizetype start = uri.indexOf(kKey);
    if (start < 0)
        return QString();
    const qsizetype from = start + kKey.size();
    const qsizetype end = uri.indexOf(QLatin1Char('&'), from);
    return uri.mid(from, end < 0 ? -1 : end - from);
}

// How many entries the vault holds and the sum of their sizes.
std::pair<qsizetype, qint64> entryTotals(const dorvex::vault::VaultContainer& container)
{
    // One listing, then a count and a byte sum; an empty vault gives {0, 0}.
    const auto entries = container.listEntries();
    qint64 total = 0;
    for (const auto& entry : entries)
        total += entry.size;
    return {static_cast<qsizetype>(entries.size()), total};
}

}  // namespace

// Binary units with fixed decimals: 1023 gives "1023 bytes", 1536 gives "1.5 KB" (one decimal),
// 5242880 gives "5.00 MB", and anything from 1073741824 up is shown in GB with two decimals. It
// lives outside the anonymous namespace, so code elsewhere can call it.
QString formatVaultSize(qint64 bytes)
{
    if (bytes < 1024)
        return QCoreApplication::translate("ConfigureDialog", "%1 bytes").arg(bytes);
    if (bytes < 1048576)
        return QCoreApplication::translate("ConfigureDialog", "%1 KB")
            .arg(QString::number(static_cast<double>(bytes) / 1024.0, 'f', 1));
    if (bytes < 1073741824)
        return QCoreApplication::translate("ConfigureDialog", "%1 MB")
            .arg(QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 2));
    return QCoreApplication::translate("ConfigureDialog", "%1 GB")
        .arg(QString::number(static_cast<double>(bytes) / 1073741824.0, 'f', 2));
}

// The managers are held by reference and must outlive the dialog; container may be null, in which
// case vault statistics read "unavailable" and the actions that need a vault refuse or stay
// disabled.
ConfigureDialog::ConfigureDialog(const SecureBuffer& vaultKey, const QString& username,
                                 dorvex::core::AuthManager& auth, dorvex::core::TwoFactorManager& twoFactor,
                                 StorageConfig& storage, dorvex::core::IdleLockSettings& idleLock,
                                 dorvex::vault::VaultRollbackGuard& rollbackGuard,
                                 dorvex::vault::VaultContainer* container, QWidget* parent)
    : QDialog(parent),
      vaultKey_(vaultKey),
      username_(username),
      auth_(auth),
      twoFactor_(twoFactor),
      storage_(storage),
      idleLock_(idleLock),
      rollbackGuard_(rollbackGuard),
      container_(container)
{
    setWindowTitle(tr("Murravo - Configure"));
    setMinimumSize(460, 420);
    // The preferred 560x660 is capped at 90% of the primary screen's available area; for example,
    // an available 1280x600 gives 560x540. That size is both the maximum and the starting size.
    QSize largest(560, 660);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        largest = largest.boundedTo(QSize(available.width() * 9 / 10, available.height() * 9 / 10));
    }
    setMaximumSize(largest);
    resize(largest);

    auto* layout = new QVBoxLayout(this);
    // Created before the builders, because makePage parents each page's scroll area to tabs_.
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("configureTabs"));
    tabs_->addTab(buildGeneralTab(), tr("General"));
    tabs_->addTab(buildSecurityTab(), tr("Security"));
    tabs_->addTab(buildStorageTab(), tr("Storage"));
    layout->addWidget(tabs_);

    // Both refreshes run only after all three builders have created the widgets they touch.
    refreshState();
    refreshStorageState();
}

ConfigureDialog::~ConfigureDialog() = default;

// The folder of the settings file: the default container folder and the reference point for the
// data-folder check in onApplyLocationClicked.
QString ConfigureDialog::dataFolder() const
{
    return QFileInfo(storage_.settingsPath()).absolutePath();
}

QString ConfigureDialog::identityKeyPath() const
{
    // The identity file path plus ".key"; both the protection check and the recovery-code export
    // read it.
    return auth_.identityFilePath() + QStringLiteral(".key");
}

QWidget* ConfigureDialog::buildGeneralTab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = nullptr;
    QScrollArea* scroll = makePage(tabs_, layout, page);

    addLabel(layout, page, tr("Account"), "heading");
    addLabel(layout, page, tr("Signed in as: %1").arg(username_))->setObjectName(QStringLiteral("generalUsernameLabel"));
    addLine(layout, page);
    addLabel(layout, page, tr("Vault"), "heading");
    QString stats = tr("Vault unavailable.");
    // The totals are read once, when the tab is built; unlike the storage tab's size label, this
    // label is not refreshed afterwards.
    if (container_ != nullptr) {
        const auto [count, total] = entryTotals(*container_);
        stats = tr("%1 file(s), %2 total").arg(count).arg(formatVaultSize(total));
    }
    addLabel(layout, page, stats)->setObjectName(QStringLiteral("generalVaultStatsLabel"));
    layout->addStretch();
    return scroll;
}

QWidget* ConfigureDialog::buildSecurityTab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = nullptr;
    QScrollArea* scroll = makePage(tabs_, layout, page);

    addLabel(layout, page, tr("Two-Factor Authentication"), "heading");
    addLabel(layout, page, tr("Add a one-time code from your phone as a second step at login."), "subtext");
    // One status line shared by enable, confirm, cancel and disable.
    twoFactorStatusLabel_ = addStatusLabel(layout, page, "twoFactorStatusLabel");
    enableTwoFactorButton_ = makeButton(page, tr("Enable Two-Factor Authentication"), "enableTwoFactorButton");
    signin::makeAccentButton(enableTwoFactorButton_, QStringLiteral(":/icons/key.svg"));
    connect(enableTwoFactorButton_, &QPushButton::clicked, this, &ConfigureDialog::onEnableClicked);
    layout->addWidget(enableTwoFactorButton_);

    // Shows the QR code, the manual secret and the code field; refreshState shows it only while
    // enrolling_ is set and two-factor is not yet enabled.
    enrollmentPanel_ = new QWidget(page);
    auto* enrollment = new QVBoxLayout(enrollmentPanel_);
    enrollment->setContentsMargins(0, 0, 0, 0);
    qrCodeLabel_ = new QLabel(enrollmentPanel_);
    qrCodeLabel_->setObjectName(QStringLiteral("qrCodeLabel"));
    qrCodeLabel_->setAlignment(Qt::AlignCenter);
    enrollment->addWidget(qrCodeLabel_);
    manualSecretLabel_ = addLabel(enrollment, enrollmentPanel_, QString(), "subtext");
    manualSecretLabel_->setObjectName(QStringLiteral("manualSecretLabel"));
    // Plain text, so the secret is shown exactly as given and never read as markup; it is
    // selectable so it can be copied by hand.
    manualSecretLabel_->setTextFormat(Qt::PlainText);
    manualSecretLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* codeRow = new QHBoxLayout();
    twoFactorCodeEdit_ = new QLineEdit(enrollmentPanel_);
    twoFactorCodeEdit_->setObjectName(QStringLiteral("twoFactorCodeEdit"));
    twoFactorCodeEdit_->setPlaceholderText(tr("Enter the 6-digit code from your app"));
    // A code is at most six characters; onConfirmClicked trims it before use.
    twoFactorCodeEdit_->setMaxLength(6);
    connect(twoFactorCodeEdit_, &QLineEdit::returnPressed, this, &ConfigureDialog::onConfirmClicked);
    codeRow->addWidget(twoFactorCodeEdit_);
    QPushButton* confirm = makeButton(enrollmentPanel_, tr("Confirm"), "confirmTwoFactorButton");
    signin::makeAccentButton(confirm, QStringLiteral(":/icons/check-shield.svg"));
    connect(confirm, &QPushButton::clicked, this, &ConfigureDialog::onConfirmClicked);
    codeRow->addWidget(confirm);
    enrollment->addLayout(codeRow);
    QPushButton* cancel = makeButton(enrollmentPanel_, tr("Cancel"), "cancelTwoFactorButton");
    // Return in the code field confirms; it must never cancel the enrolment instead.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &ConfigureDialog::onCancelEnrollmentClicked);
    enrollment->addWidget(cancel);
    layout->addWidget(enrollmentPanel_);

    // Shown only while two-factor is enabled, in place of the enable button.
    disablePanel_ = new QWidget(page);
    auto* disable = new QVBoxLayout(disablePanel_);
    disable->setContentsMargins(0, 0, 0, 0);
    QPushButton* disableButton = makeButton(disablePanel_, tr("Disable Two-Factor Authentication"),
                                            "disableTwoFactorButton");
    connect(disableButton, &QPushButton::clicked, this, &ConfigureDialog::onDisableClicked);
    disable->addWidget(disableButton);
    layout->addWidget(disablePanel_);

    addLine(layout, page);
    addLabel(layout, page, tr("Auto-Lock"), "heading");
    addLabel(layout, page, tr("Automatically sign out after a period of inactivity while a vault is open."),
             "subtext");
    autoLockComboBox_ = new QComboBox(page);
    autoLockComboBox_->setObjectName(QStringLiteral("autoLockComboBox"));
    // Each item's data is its timeout in minutes; 0 stands for never, and onAutoLockChanged saves
    // this value.
    autoLockComboBox_->addItem(tr("Never"), 0);
    autoLockComboBox_->addItem(tr("1 minute"), 1);
    autoLockComboBox_->addItem(tr("5 minutes"), 5);
    autoLockComboBox_->addItem(tr("15 minutes"), 15);
    autoLockComboBox_->addItem(tr("30 minutes"), 30);
    {
        // Showing the stored value is no change of it: a value not in the list shows "Never"
        // and is left as it is.
        const QSignalBlocker quiet(autoLockComboBox_);
        // findData gives -1 for a stored timeout that is not among the choices; index 0 ("Never")
        // is then shown.
        const int index = autoLockComboBox_->findData(idleLock_.timeoutMinutes());
        autoLockComboBox_->setCurrentIndex(index < 0 ? 0 : index);
    }
    // Connected only after the initial index is set, as a second guard besides the blocker, so
    // building the tab never saves a value.
    connect(autoLockComboBox_, &QComboBox::currentIndexChanged, this, &ConfigureDialog::onAutoLockChanged);
    // Strong focus together with the event filter: the wheel changes the choice only once the box
    // has been clicked or tabbed into.
    autoLockComboBox_->setFocusPolicy(Qt::StrongFocus);
    autoLockComboBox_->installEventFilter(this);
    layout->addWidget(autoLockComboBox_);
    autoLockStatusLabel_ = addStatusLabel(layout, page, "autoLockStatusLabel");

    addLine(layout, page);
    addLabel(layout, page, tr("Master Password"), "heading");
    addLabel(layout, page,
             tr("At least %1 characters, with uppercase, lowercase, a number, and a symbol.")
                 .arg(dorvex::core::PasswordPolicy::kMinimumLength),
             "subtext");
    addLabel(layout, page,
             tr("Changing your password creates a new vault key and re-protects every file's key with it, but doesn't "
                "re-encrypt each file's own content. If someone obtained your OLD vault key before this change, they "
                "could still decrypt content that hasn't changed since then."),
             "subtext");
    auto* form = new QFormLayout();
    currentPasswordEdit_ = makePasswordEdit(page, "currentPasswordEdit");
    newPasswordEdit_ = makePasswordEdit(page, "newPasswordEdit");
    confirmNewPasswordEdit_ = makePasswordEdit(page, "confirmNewPasswordEdit");
    form->addRow(tr("Current password"), currentPasswordEdit_);
    form->addRow(tr("New password"), newPasswordEdit_);
    form->addRow(tr("Confirm new password"), confirmNewPasswordEdit_);
    layout->addLayout(form);
    QPushButton* change = makeButton(page, tr("Change Password"), "changePasswordButton");
    signin::makeAccentButton(change, QString());
    connect(change, &QPushButton::clicked, this, &ConfigureDialog::onChangePasswordClicked);
    layout->addWidget(change);
    changePasswordStatusLabel_ = addStatusLabel(layout, page, "changePasswordStatusLabel");

    addLine(layout, page);
    addLabel(layout, page, tr("Local Security"), "heading");
    addLabel(layout, page, tr("How Murravo protects its local configuration files on this device."), "subtext");
    // Decides both the wording and whether the recovery-code button is shown, since a code can
    // only be exported from the protected store.
    const bool storeProtected = dorvex::core::LocalIntegrityKey::isTpmProtected(identityKeyPath());
    addStatusLabel(layout, page, "localSecurityStatusLabel")
        ->setText(storeProtected
                      ? platformWording(Wording::ConfigureLocalSecurityProtected)
                      : tr("Software-protected: this device's secure credential store was not available, so local "
                           "configuration files are protected with a permissions-restricted file instead."));
    QPushButton* recovery = makeButton(page, tr("Show Recovery Code..."), "showRecoveryCodeButton");
    recovery->setVisible(storeProtected);
    connect(recovery, &QPushButton::clicked, this, &ConfigureDialog::onShowRecoveryCodeClicked);
    layout->addWidget(recovery);
    layout->addStretch();
    return scroll;
}

QWidget* ConfigureDialog::buildStorageTab()
{
    QVBoxLayout* layout = nullptr;
    QWidget* page = nullptr;
    QScrollArea* scroll = makePage(tabs_, layout, page);

    addLabel(layout, page, tr("Storage"), "heading");
    addLabel(layout, page, tr("Your encrypted vault lives in an ordinary container file."), "subtext");
    storageStatusLabel_ = addStatusLabel(layout, page, "storageStatusLabel");
    vaultSizeLabel_ = addStatusLabel(layout, page, "vaultSizeLabel");

    addLine(layout, page);
    addLabel(layout, page, tr("Vault Size Limit"), "heading");
    addLabel(layout, page, tr("Caps how much data the vault can hold. Applies immediately."), "subtext");
    auto* sizeRow = new QHBoxLayout();
    maxSizeSpinBox_ = new QSpinBox(page);
    maxSizeSpinBox_->setObjectName(QStringLiteral("maxSizeSpinBox"));
    // The value is in megabytes up to 1000000; 0 is shown as "No limit" and stored as no limit.
    maxSizeSpinBox_->setRange(0, 1000000);
    maxSizeSpinBox_->setSuffix(tr(" MB"));
    maxSizeSpinBox_->setSpecialValueText(tr("No limit"));
    maxSizeSpinBox_->setFocusPolicy(Qt::StrongFocus);
    // Same wheel guard as the auto-lock box, so scrolling the page does not alter the value.
    maxSizeSpinBox_->installEventFilter(this);
    sizeRow->addWidget(maxSizeSpinBox_, 1);
    QPushButton* applySize = makeButton(page, tr("Apply"), "applyMaxSizeButton");
    connect(applySize, &QPushButton::clicked, this, &ConfigureDialog::onApplyMaxSizeClicked);
    sizeRow->addWidget(applySize);
    layout->addLayout(sizeRow);
    maxSizeStatusLabel_ = addStatusLabel(layout, page, "maxSizeStatusLabel");

    addLine(layout, page);
    addLabel(layout, page, tr("Vault File Location (Container Backend)"), "heading");
    addLabel(layout, page, tr("Only applies to the container-file backend. Moves the file on next restart."),
             "subtext");
    auto* form = new QFormLayout();
    auto* folderRow = new QHBoxLayout();
    locationDirectoryEdit_ = new QLineEdit(page);
    locationDirectoryEdit_->setObjectName(QStringLiteral("locationDirectoryEdit"));
    folderRow->addWidget(locationDirectoryEdit_, 1);
    browseLocationButton_ = makeButton(page, tr("Browse..."), "browseLocationButton");
    connect(browseLocationButton_, &QPushButton::clicked, this, &ConfigureDialog::onBrowseLocationClicked);
    folderRow->addWidget(browseLocationButton_);
    form->addRow(tr("Folder"), folderRow);
    locationFileNameEdit_ = new QLineEdit(page);
    locationFileNameEdit_->setObjectName(QStringLiteral("locationFileNameEdit"));
    form->addRow(tr("File name"), locationFileNameEdit_);
    layout->addLayout(form);
    applyLocationButton_ = makeButton(page, tr("Apply"), "applyLocationButton");
    connect(applyLocationButton_, &QPushButton::clicked, this, &ConfigureDialog::onApplyLocationClicked);
    layout->addWidget(applyLocationButton_);
    locationStatusLabel_ = addStatusLabel(layout, page, "locationStatusLabel");

    addLine(layout, page);
    addLabel(layout, page, tr("File Protection (Container Backend)"), "heading");
    addLabel(layout, page, platformWording(Wording::ConfigureFileProtectionSubtext), "subtext");
    hiddenCheckBox_ = new QCheckBox(tr("Hide the vault file"), page);
    hiddenCheckBox_->setObjectName(QStringLiteral("hiddenCheckBox"));
    // The hidden attribute applies as soon as the box is toggled; only the Apply buttons wait for
    // a click.
    connect(hiddenCheckBox_, &QCheckBox::toggled, this, &ConfigureDialog::onHiddenToggled);
    layout->addWidget(hiddenCheckBox_);
    deleteRestrictedCheckBox_ = new QCheckBox(tr("Restrict Delete"), page);
    deleteRestrictedCheckBox_->setObjectName(QStringLiteral("deleteRestrictedCheckBox"));
    // refreshStorageState keeps this box disabled, and no handler is connected to it: it only
    // shows the file's current state.
    layout->addWidget(deleteRestrictedCheckBox_);
    containerProtectionStatusLabel_ = addStatusLabel(layout, page, "containerProtectionStatusLabel");

    addLine(layout, page);
    addLabel(layout, page, tr("Delete Vault"), "heading");
    addLabel(layout, page,
             tr("Permanently deletes the vault and everything in it. Requires your master password."), "subtext");
    // Enabled or disabled by refreshStorageState, depending on an open vault and any deletion
    // already scheduled.
    deleteVaultButton_ = makeButton(page, tr("Delete Vault..."), "deleteVaultButton");
    connect(deleteVaultButton_, &QPushButton::clicked, this, &ConfigureDialog::onDeleteVaultClicked);
    layout->addWidget(deleteVaultButton_);
    deleteVaultStatusLabel_ = addStatusLabel(layout, page, "deleteVaultStatusLabel");
    layout->addStretch();
    return scroll;
}

// Shows exactly one two-factor control: the disable panel when enabled, otherwise the enrolment
// panel while enrolling_ is set, otherwise the enable button. Once two-factor is enabled,
// enrolling_ no longer matters.
void ConfigureDialog::refreshState()
{
    const bool enabled = twoFactor_.isEnabled();
    disablePanel_->setVisible(enabled);
    enableTwoFactorButton_->setVisible(!enabled && !enrolling_);
    enrollmentPanel_->setVisible(!enabled && enrolling_);
}

void ConfigureDialog::refreshStorageState()
{
    // Fixed text; the backend is not read here.
    storageStatusLabel_->setText(tr("Currently: container file (application data folder)."));
    if (container_ != nullptr) {
        const auto [count, total] = entryTotals(*container_);
        vaultSizeLabel_->setText(tr("Vault size: %1 (%2 file(s))").arg(formatVaultSize(total)).arg(count));
    } else {
        vaultSizeLabel_->setText(tr("Vault size: unavailable."));
    }

    const qint64 limit = storage_.maxVaultSizeBytes();
    {
        const QSignalBlocker quiet(maxSizeSpinBox_);
        // Bytes to whole megabytes, rounded down and capped at the spin box maximum so the int
        // cast cannot overflow; for example, 1572864 bytes shows 1 MB, and 0 or less shows "No
        // limit".
        maxSizeSpinBox_->setValue(limit > 0 ? static_cast<int>(std::min<qint64>(limit / kBytesPerMegabyte,
                                                                                maxSizeSpinBox_->maximum()))
                                            : 0);
    }
    const StorageConfig::ContainerConfig config = storage_.containerConfig();
    // Empty overrides are shown as their defaults: the data folder and the default file name.
    locationDirectoryEdit_->setText(config.overrideDirectory.isEmpty() ? dataFolder() : config.overrideDirectory);
    locationFileNameEdit_->setText(config.overrideFileName.isEmpty() ? kDefaultFileName : config.overrideFileName);

    // Where the vault file is now; a missing file leaves both boxes unchecked.
    const QString path = storage_.currentContainerPath(dataFolder());
    const bool exists = QFileInfo::exists(path);
    {
        const QSignalBlocker quietHidden(hiddenCheckBox_);
        const QSignalBlocker quietRestricted(deleteRestrictedCheckBox_);
        hiddenCheckBox_->setChecked(exists && dorvex::core::FileProtection::isHidden(path));
        deleteRestrictedCheckBox_->setChecked(exists && dorvex::core::FileProtection::isDeleteRestricted(path));
    }
    // The location and hidden controls are enabled here in every case.
    for (QWidget* control : {static_cast<QWidget*>(locationDirectoryEdit_), static_cast<QWidget*>(locationFileNameEdit_),
                             static_cast<QWidget*>(browseLocationButton_), static_cast<QWidget*>(applyLocationButton_),
                             static_cast<QWidget*>(hiddenCheckBox_)})
        control->setEnabled(true);
    deleteRestrictedCheckBox_->setEnabled(false);
    deleteRestrictedCheckBox_->setToolTip(platformWording(Wording::ConfigureRestrictDeleteTooltip));
    // A deletion already scheduled is not scheduled again.
    deleteVaultButton_->setEnabled(container_ != nullptr && storage_.pendingDeletePath().isEmpty()
                                   && !storage_.pendingDeleteRawDisk());
}

// Replaces any key stored by an earlier change in this dialog.
void ConfigureDialog::setNewVaultKey(SecureBuffer key)
{
    newVaultKey_ = std::move(key);
}

// The newest key: the one returned by the last key change made in this dialog, otherwise the one
// given at construction. Enrolment and confirmation must use it, because a change may already have
// replaced the original.
const SecureBuffer& ConfigureDialog::currentVaultKey() const
{
    return newVaultKey_ ? *newVaultKey_ : vaultKey_;
}

// Installed on the auto-lock box and the size spin box. An unfocused widget's wheel event is
// forwarded to the page's viewport and swallowed; with no scroll area above it, the event is still
// swallowed. A focused widget handles the wheel as usual.
bool ConfigureDialog::eventFilter(QObject* watched, QEvent* event)
{
    // The auto-lock choice is saved the moment it changes: a wheel turned to scroll the page
    // must scroll the page, not change the setting it passes over.
    if (event->type() == QEvent::Wheel) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && !widget->hasFocus()) {
            if (QAbstractScrollArea* area = enclosingScrollArea(widget))
                QCoreApplication::sendEvent(area->viewport(), event);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ConfigureDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The native window exists once it is shown, so the window id is taken here; the dialog can
    // show a QR code and a secret.
    dorvex::app::excludeWindowFromScreenCapture(static_cast<unsigned long long>(winId()));
}

void ConfigureDialog::closeEvent(QCloseEvent* event)
{
    // Closing the window and rejecting the dialog (Escape or Cancel) take different paths, so both
    // scrub before the base class handles them.
    scrubPasswordFields();
    endEnrollment();
    QDialog::closeEvent(event);
}

void ConfigureDialog::reject()
{
    scrubPasswordFields();
    endEnrollment();
    QDialog::reject();
}

void ConfigureDialog::scrubPasswordFields()
{
    // Each of the three password fields, in turn.
    for (QLineEdit* edit : {currentPasswordEdit_, newPasswordEdit_, confirmNewPasswordEdit_}) {
        QString typed = edit->text();
        // The field lets go of its copy first, so the wipe reaches the only one left.
        edit->clear();
        secureZero(typed);
    }
}

void ConfigureDialog::clearEnrollmentSecretDisplay()
{
    // Drops the QR pixmap, then wipes the copied label text the same way scrubPasswordFields wipes
    // the fields.
    qrCodeLabel_->clear();
    QString shown = manualSecretLabel_->text();
    manualSecretLabel_->clear();
    secureZero(shown);
}

// Resets only the dialog's own view of the enrolment, not the two-factor manager; callers run
// refreshState afterwards to switch the panels.
void ConfigureDialog::endEnrollment()
{
    enrolling_ = false;
    clearEnrollmentSecretDisplay();
    twoFactorCodeEdit_->clear();
}

// Also drops any key from a change made in this dialog; the key given at construction is left as
// it is.
void ConfigureDialog::wipeContent()
{
    scrubPasswordFields();
    endEnrollment();
    newVaultKey_.reset();
}

bool ConfigureDialog::ensureRollbackGuardCanAdvance(QString* error)
{
    // error may be null; the message then goes to a local string and is discarded.
    QString ignored;
    QString& why = error != nullptr ? *error : ignored;
    if (container_ == nullptr) {
        why = tr("Vault unavailable.");
        return false;
    }
    // The record is brought up to the vault as it stands, which proves it readable and
    // writable and leaves room for the next generation; it is never put ahead of the vault, so
    // a re-key that changes nothing cannot make the vault look rolled back at the next start.
    const dorvex::vault::RollbackCheckResult result = dorvex::vault::advanceRollbackRecord(
        storage_, rollbackGuard_, storage_.machineId(), container_->vaultId(), container_->generationCounter(), false);
    // Only Ok lets the caller go on; every result not named below is reported as a failure to save
    // the record.
    switch (result) {
    case dorvex::vault::RollbackCheckResult::Ok:
        return true;
    case dorvex::vault::RollbackCheckResult::RecordUnreadable:
        why = tr("Murravo could not verify this vault's rollback-protection record.");
        break;
    case dorvex::vault::RollbackCheckResult::RolledBack:
        why = tr("Murravo's rollback-protection record disagrees with this vault's actual state. This usually means "
                 "a previous save didn't fully complete.");
        break;
    default:
        why = tr("Murravo could not save its rollback-protection record -- check that its data folder is writable.");
        break;
    }
    return false;
}

void ConfigureDialog::onEnableClicked()
{
    // Enrolment is tied to the open vault, so there is nothing to enrol without one.
    if (container_ == nullptr) {
        showStatus(twoFactorStatusLabel_, tr("Vault unavailable -- cannot set up two-factor authentication right now."),
                   false);
        return;
    }
    std::optional<QString> uri;
    {
        BusyCursor busy;
        // Enrolment starts with the current key and yields an otpauth URI, or nothing if it could
        // not be started.
        uri = twoFactor_.beginEnrollment(currentVaultKey(), username_, QStringLiteral("Murravo"));
    }
    if (!uri) {
        showStatus(twoFactorStatusLabel_,
                   tr("Could not start enrollment -- check disk space/permissions and try again."), false);
        return;
    }
    qrCodeLabel_->setPixmap(renderQrCode(*uri, 6));
    // The label keeps its own copy of the secret, which clearEnrollmentSecretDisplay wipes later;
    // the local copy and the URI are wiped here.
    QString secret = secretOfUri(*uri);
    manualSecretLabel_->setText(tr("Can't scan? Enter this code manually: %1").arg(secret));
    secureZero(secret);
    secureZero(*uri);
    twoFactorCodeEdit_->clear();
    twoFactorStatusLabel_->clear();
    // Set only after the secret is on screen, so refreshState reveals the panel with its contents
    // in place.
    enrolling_ = true;
    refreshState();
}

dorvex::app::KeyChangeServices ConfigureDialog::keyChangeServices() const
{
    // Bundles references to the managers with the machine id, for the key-change functions.
    return {auth_, twoFactor_, storage_, rollbackGuard_, storage_.machineId()};
}

void ConfigureDialog::showKeyChange(QLabel* label, dorvex::app::KeyChangeResult& result)
{
    // The key is moved into the dialog and the optional is reset, so the result holds no key once
    // it is shown.
    if (result.newVaultKey) {
        setNewVaultKey(std::move(*result.newVaultKey));
        result.newVaultKey.reset();
    }
    showStatus(label, result.message, result.success);
}

void ConfigureDialog::onConfirmClicked()
{
    // Surrounding spaces are dropped before the code is checked.
    const QString code = twoFactorCodeEdit_->text().trimmed();
    dorvex::app::KeyChangeResult result;
    {
        BusyCursor busy;
        result = dorvex::app::confirmTwoFactorEnable(keyChangeServices(), container_, currentVaultKey(), code);
    }
    // The result says whether the enrolment is over (completed or abandoned); the panel's contents
    // are cleared before the outcome is shown.
    if (result.enrollmentEnded)
        endEnrollment();
    showKeyChange(twoFactorStatusLabel_, result);
    refreshState();
}

void ConfigureDialog::onCancelEnrollmentClicked()
{
    // With a transition already in progress, cancelling is refused and the user is pointed to a
    // restart.
    if (twoFactor_.hasPendingTransition()) {
        showStatus(twoFactorStatusLabel_,
                   tr("Two-factor authentication is already being enabled and can't be cancelled now. Restart "
                      "Murravo to finish or roll back the change automatically."),
                   false);
        return;
    }
    (void)twoFactor_.disable();
    endEnrollment();
    twoFactorStatusLabel_->clear();
    refreshState();
}

void ConfigureDialog::onDisableClicked()
{
    std::optional<std::string> password =
        askPassword(this, tr("Type your master password to disable two-factor authentication:"));
    if (!password)
        return;
    dorvex::app::KeyChangeResult result;
    {
        BusyCursor busy;
        // The password goes to the key-change function and is wiped right after it returns,
        // whatever the outcome.
        result = dorvex::app::disableTwoFactor(keyChangeServices(), container_, *password);
    }
    secureZero(*password);
    showKeyChange(twoFactorStatusLabel_, result);
    refreshState();
}

void ConfigureDialog::onAutoLockChanged(int index)
{
    // The item's minutes are saved at once; 0 turns the auto-lock off.
    const int minutes = autoLockComboBox_->itemData(index).toInt();
    if (!idleLock_.setTimeoutMinutes(minutes)) {
        showStatus(autoLockStatusLabel_, tr("Could not save the auto-lock setting. Please try again."), false);
        return;
    }
    showStatus(autoLockStatusLabel_, minutes != 0 ? tr("Auto-lock timeout updated.") : tr("Auto-lock disabled."), true);
}

void ConfigureDialog::onChangePasswordClicked()
{
    // The three field texts as UTF-8 strings, each wiped once the change returns. enrolling_ is
    // passed along so the change can account for an enrolment that is open.
    std::string current = signin::utf8Password(currentPasswordEdit_->text());
    std::string chosen = signin::utf8Password(newPasswordEdit_->text());
    std::string confirmation = signin::utf8Password(confirmNewPasswordEdit_->text());
    dorvex::app::KeyChangeResult result;
    {
        BusyCursor busy;
        result = dorvex::app::changePassword(keyChangeServices(), container_, current, chosen, confirmation,
                                             enrolling_);
    }
    secureZero(current);
    secureZero(chosen);
    secureZero(confirmation);
    // The typed passwords are not left in the fields once the vault has taken the new one.
    if (result.newVaultKey)
        scrubPasswordFields();
    showKeyChange(changePasswordStatusLabel_, result);
}

void ConfigureDialog::onShowRecoveryCodeClicked()
{
    std::optional<std::string> password =
        askPassword(this, tr("Type your master password to view this device's recovery code:"));
    if (!password)
        return;
    bool verified = false;
    {
        BusyCursor busy;
        // The verifier alone, so the check works with or without an open vault.
        verified = auth_.verifyPassword(*password, true);
    }
    // Wiped before the outcome is acted on, on both paths.
    secureZero(*password);
    if (!verified) {
        QMessageBox::warning(this, tr("Recovery Code"), tr("Incorrect password. Recovery code not shown."));
        return;
    }
    // An empty code means it could not be exported, and the platform wording explains why.
    QString code = dorvex::core::LocalIntegrityKey::exportRootRecoveryCode(identityKeyPath());
    if (code.isEmpty()) {
        QMessageBox::warning(this, tr("Recovery Code"), platformWording(Wording::RecoveryCodeUnavailable));
        return;
    }
    {
        RecoveryCodeDialog dialog(code, this);
        dialog.exec();
        // The recovery dialog is wiped after exec returns and before it is destroyed, then the
        // local copy of the code is wiped.
        dialog.wipeContent();
    }
    secureZero(code);
}

void ConfigureDialog::onApplyMaxSizeClicked()
{
    const int megabytes = maxSizeSpinBox_->value();
    // Widened before multiplying; for example, 250 MB gives 262144000 bytes.
    const qint64 bytes = static_cast<qint64>(megabytes) * kBytesPerMegabyte;
    // Saved first; the open container's limit is changed only once the save has succeeded.
    if (!storage_.setMaxVaultSizeBytes(bytes)) {
        showStatus(maxSizeStatusLabel_, tr("Could not save the size limit."), false);
        return;
    }
    if (container_ != nullptr)
        container_->setMaxSizeBytes(bytes);
    showStatus(maxSizeStatusLabel_, megabytes != 0 ? tr("Size limit set to %1 MB.").arg(megabytes) : tr("No size limit."),
               true);
}

void ConfigureDialog::onBrowseLocationClicked()
{
    // Starts from the folder in the field; a cancelled dialog returns empty, which leaves the
    // field as it is.
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Choose Vault Folder"),
                                                             locationDirectoryEdit_->text(), QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        locationDirectoryEdit_->setText(chosen);
}

void ConfigureDialog::onApplyLocationClicked()
{
    const QString folder = locationDirectoryEdit_->text().trimmed();
    const QString name = locationFileNameEdit_->text().trimmed();
    // Checks run in order: empty fields, folder validity, file-name validity, the data-folder name
    // rule, then the same-file test.
    if (folder.isEmpty() || name.isEmpty()) {
        showStatus(locationStatusLabel_, tr("Folder and file name cannot be empty."), false);
        return;
    }
    if (!StorageConfig::isValidOverrideDirectory(folder)) {
        showStatus(locationStatusLabel_, tr("Folder must be a local path (not a network path) with no \"..\" segments."),
                   false);
        return;
    }
    if (!StorageConfig::isValidOverrideFileName(name)) {
        showStatus(locationStatusLabel_,
                   tr("File name must not contain \"/\" or \"\\\", and cannot be \".\" or \"..\"."), false);
        return;
    }
    const QString dataDir = dataFolder();
    // Compares fully resolved paths, so a differently written path to the same data folder still
    // counts as inside it.
    const bool inDataFolder = dorvex::vault::resolvedFilePath(folder) == dorvex::vault::resolvedFilePath(dataDir);
    // The data folder holds the program's own files; a vault under one of their names would be
    // replaced by the next write of that file.
    if (inDataFolder && !name.endsWith(QStringLiteral(".drvx"))) {
        showStatus(locationStatusLabel_, tr("In Murravo's data folder the file name must end in \".drvx\"."), false);
        return;
    }
    // Where the vault is now: until a pending move is made, still at that move's source.
    const QString current = storage_.currentContainerPath(dataDir);
    // cleanPath removes redundant separators and "." parts before the name is appended.
    const QString chosen = QDir::cleanPath(folder) + QLatin1Char('/') + name;
    const bool unchanged = dorvex::vault::resolvedFilePath(chosen) == dorvex::vault::resolvedFilePath(current);
    // The vault reached by another path (a hard link, a bind mount) is no new place: the move at
    // the next start could only find it occupied.
    if (!unchanged && dorvex::vault::sameExistingFile(chosen, current)) {
        showStatus(locationStatusLabel_, tr("That is the vault file itself under another name. Choose a new location."),
                   false);
        return;
    }

    StorageConfig::ContainerConfig config = storage_.containerConfig();
    // Stored empty when the choice matches a default (the data folder, the default name), so the
    // default applies.
    config.overrideDirectory = inDataFolder ? QString() : QDir::cleanPath(folder);
    config.overrideFileName = name == kDefaultFileName ? QString() : name;
    // A second choice before the restart moves the vault from where it still is; choosing that
    // place again calls the move off.
    config.pendingMigrateFromPath = unchanged ? QString() : current;
    // A new choice starts with a fresh attempt count for the move.
    config.pendingMigrateAttempts = 0;
    if (!storage_.setContainerConfig(config)) {
        showStatus(locationStatusLabel_, tr("Could not save the new location."), false);
        return;
    }
    showStatus(locationStatusLabel_,
               unchanged ? tr("No change.") : tr("Location updated. Restart Murravo to move the vault there."), true);
}

void ConfigureDialog::onHiddenToggled(bool checked)
{
    StorageConfig::ContainerConfig config = storage_.containerConfig();
    // Without an open container-backend vault, only the setting is saved and is applied when a
    // vault is next opened; the result of the save is ignored.
    if (storage_.backend() != dorvex::vault::StorageBackend::Container || container_ == nullptr) {
        // Applied to the vault file the next time a vault is opened.
        config.hidden = checked;
        (void)storage_.setContainerConfig(config);
        return;
    }
    const QString path = storage_.currentContainerPath(dataFolder());
    // The file's attribute is changed first; if that fails, the box is set back without firing
    // this handler again, and the setting is left as it was.
    if (!dorvex::core::FileProtection::setHidden(path, checked)) {
        showStatus(containerProtectionStatusLabel_, tr("Could not change the hidden attribute."), false);
        const QSignalBlocker quiet(hiddenCheckBox_);
        hiddenCheckBox_->setChecked(!checked);
        return;
    }
    // Saved only after the file has taken the change; the result of the save is ignored.
    config.hidden = checked;
    (void)storage_.setContainerConfig(config);
    showStatus(containerProtectionStatusLabel_,
               checked ? tr("Vault file is now hidden.") : tr("Vault file is no longer hidden."), true);
}

void ConfigureDialog::onDeleteVaultClicked()
{
    if (container_ == nullptr)
        return;
    std::optional<std::string> password = askPassword(this, tr("Type your master password to delete the vault:"));
    if (!password)
        return;
    bool verified = false;
    {
        BusyCursor busy;
        // The password is checked before any question is asked; a wrong one stops here and is
        // wiped.
        verified = auth_.verifyPassword(*password, true);
    }
    if (!verified) {
        secureZero(*password);
        showStatus(deleteVaultStatusLabel_, tr("Incorrect password. Vault not deleted."), false);
        return;
    }
    // A raw-disk vault has no file path, so its question and its schedule differ.
    const bool rawDisk = storage_.backend() == dorvex::vault::StorageBackend::RawDisk;
    // Where the vault is now: a pending move is not made while a deletion waits.
    const QString path = storage_.currentContainerPath(dataFolder());
    const QString question =
        rawDisk ? tr("This will PERMANENTLY delete the vault stored in the claimed disk region and everything in it. "
                     "This cannot be undone.\n\nContinue?")
                : tr("This will PERMANENTLY delete the vault at:\n%1\n\nand everything in it. This cannot be "
                     "undone.\n\nContinue?")
                      .arg(path);
    if (QMessageBox::warning(this, tr("Delete Vault"), question, QMessageBox::Yes | QMessageBox::Cancel,
                             QMessageBox::Cancel)
        != QMessageBox::Yes) {
        secureZero(*password);
        return;
    }

    // Scheduled first: a failure or a crash from here on leaves a deletion that the next start
    // completes once the password is typed, never an account that can no longer open a vault
    // that is not deleted either.
    const auto schedule = [&](bool on) {
        // Turns the schedule on or off: a flag for raw disk, otherwise the vault's path, with an
        // empty path withdrawing it.
        return rawDisk ? storage_.setPendingDeleteRawDisk(on) : storage_.setPendingDeletePath(on ? path : QString());
    };
    if (!schedule(true)) {
        secureZero(*password);
        showStatus(deleteVaultStatusLabel_, tr("Could not schedule the deletion. Please try again."), false);
        return;
    }
    // A fresh password key for the account, so the vault's content no longer opens with it.
    bool rotated = false;
    {
        BusyCursor busy;
        const std::optional<SecureBuffer> key = auth_.beginPasswordChange(*password);
        // The commit is skipped when beginPasswordChange gives no key; both steps must succeed for
        // rotated to be true.
        rotated = key && auth_.commitPasswordChange(*key, *password, container_->vaultId());
    }
    secureZero(*password);
    if (!rotated) {
        // Withdrawing the schedule after a failed rotation leaves the vault as it was; if the
        // withdrawal also fails, the deletion goes ahead below.
        if (schedule(false)) {
            showStatus(deleteVaultStatusLabel_, tr("Could not rotate the vault key. Vault not deleted."), false);
            return;
        }
        // The schedule stands: the deletion still runs at the next start, after the password.
        qWarning("ConfigureDialog: the vault key could not be rotated and the scheduled deletion could not be "
                 "withdrawn; it stays scheduled.");
    }
    // Prevents a second scheduling in this dialog, which refreshStorageState would also refuse
    // while a deletion is pending.
    deleteVaultButton_->setEnabled(false);
    showStatus(deleteVaultStatusLabel_,
               tr("The vault will be permanently deleted the next time you start Murravo. Restart now to complete "
                  "this."),
               true);
}
