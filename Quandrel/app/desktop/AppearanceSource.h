#pragma once

// Whether the desktop is in its dark appearance, and when that changes.

#include <QObject>

namespace quandrel {

class AppearanceSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isDark() = 0;

Q_SIGNALS:
    // The desktop switched between light and dark; may come more than once per switch.
    void changed();
};

} // namespace quandrel
