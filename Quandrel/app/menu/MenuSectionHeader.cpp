/*
 * Builds a plain-text QLabel whose font, text colour and side margins come from MenuStyle; the
 * colour is computed once, from the palette at construction.
 */
#include "Quandrel/app/menu/MenuSectionHeader.h"

#include "Quandrel/app/menu/MenuStyle.h"

namespace quandrel {

MenuSectionHeader::MenuSectionHeader(const QString& title, QWidget* parent) : QLabel(title, parent)
{
    setTextFormat(Qt::PlainText);
    setFont(MenuStyle::font(11, QFont::DemiBold));
    MenuStyle::setTextColour(this, MenuStyle::secondary(this));
    setContentsMargins(MenuStyle::horizontalInset, 8, MenuStyle::horizontalInset, 2);
}

} // namespace quandrel
