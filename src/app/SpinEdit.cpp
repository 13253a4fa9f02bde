#include "app/SpinEdit.h"

#include "settings/Settings.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QShowEvent>
#include <QSignalBlocker>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vellumark {

namespace {

// The number the text stands for, as the settings file's numbers are read.
std::optional<std::int32_t> numberOf(const QString& text) {
    std::int32_t value = 0;
    if (!tryStrToInt(text.toStdString(), value))
        return std::nullopt;
    return value;
}

} // namespace

TSpinEdit::TSpinEdit(QWidget* parent) : QSpinBox(parent) {
    connect(lineEdit(), &QLineEdit::textChanged, this, &TSpinEdit::editChanged);
    // A new value rewrites the text with the edit's signals blocked.
    connect(this, &QSpinBox::textChanged, this, &TSpinEdit::editChanged);
}

bool TSpinEdit::typeable(QChar c) const {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') ||
           c == QLatin1Char('-') || locale().decimalPoint().contains(c);
}

QValidator::State TSpinEdit::validate(QString& text, int& /*pos*/) const {
    // Whatever can be typed is taken; it is judged when the focus leaves.
    return std::all_of(text.cbegin(), text.cend(), [this](QChar c) { return typeable(c); })
               ? QValidator::Acceptable
               : QValidator::Invalid;
}

int TSpinEdit::valueFromText(const QString& text) const {
    // The box clamps the number; text that is no number leaves the value as it is.
    return numberOf(text).value_or(value());
}

void TSpinEdit::keyPressEvent(QKeyEvent* event) {
    // Enter belongs to the dialog's default button; the text stays as it is.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->ignore();
        return;
    }
    // A key with Ctrl or Alt is a command (select all, copy, paste), no character.
    const QString text = event->text();
    const bool command = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (!command && text.size() == 1 && text.front().isPrint() && !typeable(text.front())) {
        QApplication::beep();
        event->accept();
        return;
    }
    QSpinBox::keyPressEvent(event);
}

bool TSpinEdit::keepsTyped(const QString& text) const {
    const std::optional<std::int32_t> number = numberOf(text);
    return !number || (*number >= minimum() && *number <= maximum());
}

void TSpinEdit::restoreText(const QString& text) {
    const QSignalBlocker blocker(lineEdit());
    lineEdit()->setText(text);
    // Still the user's text: the next rewrite keeps it too.
    lineEdit()->setModified(true);
}

void TSpinEdit::focusOutEvent(QFocusEvent* event) {
    // The spin box writes its value's text on leaving: only a number outside the range is
    // replaced, by the bound it was clamped to.
    const bool edited = lineEdit()->isModified();
    const QString typed = lineEdit()->text();
    QSpinBox::focusOutEvent(event);
    if (edited && keepsTyped(typed))
        restoreText(typed);
}

void TSpinEdit::showEvent(QShowEvent* event) {
    // Showing writes the value's text too; what the user left in the box is shown again.
    const bool edited = lineEdit()->isModified();
    const QString typed = lineEdit()->text();
    QSpinBox::showEvent(event);
    if (edited && keepsTyped(typed))
        restoreText(typed);
}

} // namespace vellumark
