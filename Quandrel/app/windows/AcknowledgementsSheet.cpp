/*
 * Builds a window-modal dialog around the controller's acknowledgements text, whose buttons either
 * ask the controller to open the file or close the sheet.
 */
#include "Quandrel/app/windows/AcknowledgementsSheet.h"

#include "Quandrel/app/menu/MenuStyle.h"

#include "Quandrel/sync/controller/SyncController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quandrel {

AcknowledgementsSheet::AcknowledgementsSheet(SyncController& controller, QWidget* parent)
    : QDialog(parent), m_controller(&controller) {
    setWindowTitle(QStringLiteral("Acknowledgements"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(460, 360);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("Acknowledgements"), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(13);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    column->addWidget(title);

    auto* text = new QPlainTextEdit(this);
    text->setObjectName(QStringLiteral("text"));
    text->setReadOnly(true);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setFont(MenuStyle::monospaceFont(12));
    // The text is fetched once, here; a sheet that is already built does not follow later changes.
    text->setPlainText(controller.acknowledgementsText());
    column->addWidget(text, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* open = new QPushButton(QStringLiteral("Open file"), this);
    open->setObjectName(QStringLiteral("openFile"));
    // Buttons in a QDialog are auto-default unless told otherwise; with the focus on it, this one
    // would take Return away from "Done".
    open->setAutoDefault(false);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("done"));
    done->setDefault(true);
    buttons->addWidget(open);
    buttons->addWidget(done);
    column->addLayout(buttons);

    connect(open, &QPushButton::clicked, this, [this] {
        // The guarded pointer turns null when the controller is destroyed, and the click then does
        // nothing.
        if (m_controller) {
            m_controller->openAcknowledgements();
        }
    });
    // Closes the sheet with the Accepted result.
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace quandrel
