#pragma once

// The settings window's acknowledgements: the text of the bundled Acknowledgements.txt in a fixed-size sheet,
// with "Open file" and "Done" (the default button).

#include <QDialog>
#include <QPointer>

namespace quandrel {

class SyncController;

class AcknowledgementsSheet : public QDialog {
    Q_OBJECT
public:
    explicit AcknowledgementsSheet(SyncController& controller, QWidget* parent = nullptr);

private:
    QPointer<SyncController> m_controller;
};

} // namespace quandrel
