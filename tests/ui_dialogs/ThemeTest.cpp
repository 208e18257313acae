// The shared presentation pieces: resource bundle, style sheet, dialog header, QR rendering.
#include "app/DialogHeader.h"
#include "app/QrCode.h"
#include "app/Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <qrcodegen.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// An unreadable resource yields an empty array, which callers check with isEmpty.
QByteArray resource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override { dorvex::app::ensureResources(); }
    // Resets the application style sheet after each test, so the empty-sheet precondition in the
    // first test holds whatever ran before.
    void TearDown() override { qApp->setStyleSheet(QString()); }
};

TEST_F(ThemeTest, ApplyThemeInstallsTheBundledStyleSheetAndIcon)
{
    ASSERT_TRUE(qApp->styleSheet().isEmpty());
    dorvex::app::applyTheme(*qApp);
    const QByteArray sheet = resource(QStringLiteral(":/theme.qss"));
    ASSERT_FALSE(sheet.isEmpty());
    EXPECT_EQ(qApp->styleSheet(), QString::fromUtf8(sheet));
    EXPECT_FALSE(qApp->windowIcon().isNull());

    // The style actually reaches widgets: a heading label takes the gold title colour.
    QWidget host;
    auto* heading = new QLabel(QStringLiteral("Title"), &host);
    // The role property is what the sheet's QLabel[role="heading"] selector matches.
    heading->setProperty("role", QStringLiteral("heading"));
    host.ensurePolished();
    heading->ensurePolished();
    EXPECT_EQ(heading->palette().color(QPalette::WindowText), QColor(QStringLiteral("#F0D57A")));
}

TEST_F(ThemeTest, StyleSheetCarriesEveryThemedSelector)
{
    const QString sheet = QString::fromUtf8(resource(QStringLiteral(":/theme.qss")));
    // Only checks that each selector string appears somewhere in the sheet, not what it sets.
    for (const char* selector :
         {"QMainWindow, QDialog, QWidget", "QLabel[role=\"heading\"]", "QLabel[role=\"subtext\"]",
          "QFrame#plate, QWidget#plate", "QPushButton:hover", "QPushButton:disabled", "QPushButton[accent=\"true\"]",
          "QPushButton[accent=\"true\"]:disabled", "QLineEdit:focus", "QLineEdit:read-only", "QTableWidget",
          "QHeaderView::section", "QTabWidget::pane", "QTabBar::tab:selected", "QMenuBar::item:selected",
          "QMenu::item:selected", "QScrollBar::handle:vertical"})
        EXPECT_TRUE(sheet.contains(QLatin1String(selector))) << selector;
}

// A check box is drawn by the style sheet's own colours; a box the colour of the page is one a
// user cannot find. Its square must stand out from the background, checked or not, enabled or not.
TEST_F(ThemeTest, CheckBoxesCanBeSeenOnTheDarkPage)
{
    dorvex::app::applyTheme(*qobject_cast<QApplication*>(qApp));
    // Weights red, green and blue by 0.2126, 0.7152 and 0.0722, giving brightness on the same
    // 0..255 scale as the thresholds. For example, pure white gives 255 and pure black 0.
    const auto luminance = [](QRgb c) { return 0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c); };
    const struct {
        const char* name;
        bool checked;
        bool enabled;
        double least;  // the least contrast between the square and the page, on a 0..255 scale
    } rows[] = {
        {"unchecked", false, true, 60}, {"checked", true, true, 60}, {"disabled", false, false, 25},
    };
    for (const auto& row : rows) {
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        auto* box = new QCheckBox(QStringLiteral("Hide the vault file"), &page);
        box->setChecked(row.checked);
        box->setEnabled(row.enabled);
        layout->addWidget(box);
        page.resize(300, 60);
        page.ensurePolished();
        const QImage image = page.grab().toImage();
        QStyleOptionButton option;
        option.initFrom(box);
        // The indicator rect is in the box's coordinates; shifting it by the box position maps it
        // onto the grabbed page image.
        const QRect square =
            box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).translated(box->pos());
        ASSERT_FALSE(square.isEmpty()) << row.name;
        // Pixel (1,1) lies outside the laid-out box and so samples the page background.
        const double page_ = luminance(image.pixel(1, 1));
        double most = 0;
        // Takes the largest brightness difference over the square, so one stroke that stands out
        // is enough.
        for (int y = square.top(); y <= square.bottom(); ++y)
            for (int x = square.left(); x <= square.right(); ++x)
                most = std::max(most, std::abs(luminance(image.pixel(x, y)) - page_));
        EXPECT_GE(most, row.least) << row.name;
    }
}

TEST_F(ThemeTest, OutlineIconsFollowTheHouseStyle)
{
    for (const char* name : {"key", "lock", "copy", "import", "export", "remove", "user-plus", "check-shield"}) {
        const QString path = QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name));
        const QByteArray svg = resource(path);
        ASSERT_FALSE(svg.isEmpty()) << name;
        EXPECT_TRUE(svg.contains("viewBox=\"0 0 24 24\"")) << name;
        EXPECT_TRUE(svg.contains("fill=\"none\"")) << name;
        EXPECT_TRUE(svg.contains("stroke=\"#D4AF37\"")) << name;
        EXPECT_TRUE(svg.contains("stroke-width=\"1.6\"")) << name;
        EXPECT_TRUE(svg.contains("stroke-linecap=\"round\"")) << name;
        EXPECT_TRUE(svg.contains("stroke-linejoin=\"round\"")) << name;
        // A non-null pixmap shows that the SVG actually renders.
        EXPECT_FALSE(QIcon(path).pixmap(24, 24).isNull()) << name;
    }
    const QByteArray app = resource(QStringLiteral(":/icons/app.svg"));
    EXPECT_TRUE(app.contains("viewBox=\"0 0 48 48\""));
    EXPECT_TRUE(app.contains("linearGradient"));
}

TEST(DialogHeaderTest, IconStaysFortyPixelsWhateverTheTitleLength)
{
    // A short title and a 400-character one, so a long title cannot squeeze the icon.
    for (const QString& title : {QStringLiteral("Help"), QString(400, QLatin1Char('W'))}) {
        QWidget parent;
        auto* layout = new QVBoxLayout(&parent);
        QWidget* header = buildDialogHeader(&parent, QStringLiteral(":/icons/key.svg"), title, QStringLiteral("Sub"));
        layout->addWidget(header);
        EXPECT_EQ(header->parentWidget(), &parent);
        parent.resize(300, 200);
        parent.show();
        // Processing events lets the layout assign real geometry before sizes are read.
        QApplication::processEvents();

        const QList<QLabel*> labels = header->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 3);
        EXPECT_EQ(labels[0]->size(), QSize(40, 40));
        EXPECT_EQ(labels[0]->pixmap().size(), QSize(40, 40));
        EXPECT_EQ(labels[1]->text(), title);
        EXPECT_EQ(labels[1]->property("role").toString(), QStringLiteral("heading"));
        EXPECT_EQ(labels[2]->text(), QStringLiteral("Sub"));
        EXPECT_EQ(labels[2]->property("role").toString(), QStringLiteral("subtext"));
        // Ten pixels between the icon and the text column.
        EXPECT_EQ(labels[1]->geometry().left() - labels[0]->geometry().right() - 1, 10);
    }
}

TEST(QrCodeTest, PixmapMatchesTheSymbolModuleForModule)
{
    // 20 bytes in byte mode at MEDIUM need version 2: 25 modules.
    const QString text = QStringLiteral("otpauth://totp/abcde");
    const qrcodegen::QrCode reference = qrcodegen::QrCode::encodeText(text.toUtf8().constData(),
                                                                      qrcodegen::QrCode::Ecc::MEDIUM);
    ASSERT_EQ(reference.getSize(), 25);

    const int scale = 6;
    const QImage image = renderQrCode(text, scale).toImage();
    // A 4-module quiet zone on each side makes 25 + 8 = 33 modules; 33 × 6 = 198 pixels.
    ASSERT_EQ(image.size(), QSize(198, 198));
    const QRgb white = qRgb(255, 255, 255);
    const QRgb black = qRgb(0, 0, 0);
    for (int y = 0; y < 198; ++y) {
        for (int x = 0; x < 198; ++x) {
            // The quiet zone is 4 × 6 = 24 pixels, and the symbol ends at 24 + 25 × 6 = 174.
            const bool quiet = x < 24 || y < 24 || x >= 174 || y >= 174;
            // Masks off alpha so only RGB is compared.
            const QRgb pixel = image.pixel(x, y) & 0xFFFFFF;
            if (quiet) {
                ASSERT_EQ(pixel, white & 0xFFFFFF) << x << "," << y;
                continue;
            }
            // Maps a pixel to its module: x = 24 gives 24 / 6 - 4 = 0, and x = 173 gives 28 - 4 =
            // 24, the last module.
            const bool dark = reference.getModule(x / scale - 4, y / scale - 4);
            ASSERT_EQ(pixel, (dark ? black : white) & 0xFFFFFF) << x << "," << y;
        }
    }
}

TEST(QrCodeTest, ScaleSetsPixelsPerModuleAndOversizedTextThrows)
{
    const QPixmap one = renderQrCode(QStringLiteral("otpauth://totp/abcde"), 1);
    // At scale 1 the image is just the module count, 25 + 8 = 33.
    EXPECT_EQ(one.size(), QSize(33, 33));
    // 4000 bytes is more than a QR symbol can hold at this error-correction level, and the test
    // expects std::length_error.
    EXPECT_THROW((void)renderQrCode(QString(4000, QLatin1Char('a')), 6), std::length_error);
}

}  // namespace
