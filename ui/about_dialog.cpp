/*
 * Builds a fixed-size box holding an icon, three plain-text labels and an OK button, all laid out
 * in dialog units of the box's own font. The widgets are children of the dialog, which deletes
 * them with itself.
 */
#include "ui/about_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "ui/dialog_units.h"

CAboutDlg::CAboutDlg(const QIcon& icon, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("aboutDialog"));
  setWindowTitle(QStringLiteral("About Kelvo_Programmer"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  QFont dialog_font = font();
  dialog_font.setPointSize(8);
  setFont(dialog_font);
  // Measured after the 8-point font is set, since the units scale with it: with a base of 6 by 13
  // pixels, 166 by 75 units become 249 by 121 pixels, the fraction dropped.
  const DialogUnits du(font());
  setFixedSize(du.X(166), du.Y(75));

  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("aboutIcon"));
  picture->setGeometry(du.ToPixels(14, 14, 20, 20));
  picture->setPixmap(icon.pixmap(picture->size()));

  auto text = [&](const QString& content, const char* name, int x, int y, int w, int h) {
    auto* label = new QLabel(content, this);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);  // an ampersand shows as itself
    label->setGeometry(du.ToPixels(x, y, w, h));
    return label;
  };
  text(QStringLiteral("Kelvo Programmer256, Version 1.0"), "aboutName", 42, 14, 114, 8);
  // The notice shares its line with the OK button: it takes only the room left of it.
  text(QStringLiteral("\u00A9 2026 Velmora"), "aboutNotice", 42, 52, 65, 8);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("aboutOk"));
  ok->setGeometry(du.ToPixels(109, 54, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  // Wrapped text gets 25 units from 26 down, so it ends at 51, just above the notice at 52.
  text(QStringLiteral("For firmware update of the Instrument based on the XMEGA 256 MCU under "
                      "Kelvo Bootloader"),
       "aboutPurpose", 42, 26, 114, 25)
      ->setWordWrap(true);
}
