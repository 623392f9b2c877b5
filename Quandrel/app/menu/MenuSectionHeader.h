#pragma once

// The title line of a menu section: small, semibold, in the secondary colour.

#include <QLabel>

namespace quandrel {

class MenuSectionHeader : public QLabel {
    Q_OBJECT
public:
    explicit MenuSectionHeader(const QString& title, QWidget* parent = nullptr);
};

} // namespace quandrel
