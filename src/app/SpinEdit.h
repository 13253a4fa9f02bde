#pragma once

#include <QSpinBox>

class QFocusEvent;
class QKeyEvent;
class QShowEvent;

namespace vellumark {

// A numeric edit with up and down arrows that takes the text as typed: only digits, "+", "-"
// and the decimal separator can be typed (any other printable key is refused with a beep; Enter
// is left to the dialog), and the text is judged when the focus leaves the box. A number outside the range is
// clamped then; a number inside it, and text that is no number, stay as typed. Every value given to the box
// is clamped into the range, and the arrows step by one. While the text is no number, value() keeps the last
// number the box held.
class TSpinEdit : public QSpinBox {
    Q_OBJECT
public:
    explicit TSpinEdit(QWidget* parent = nullptr);

signals:
    // The text in the box changed, by typing or by a new value.
    void editChanged();

protected:
    QValidator::State validate(QString& text, int& pos) const override;
    int valueFromText(const QString& text) const override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool typeable(QChar c) const;
    // Whether text as typed stays when the box rewrites its text from the value: text that is no
    // number, and a number inside the range.
    bool keepsTyped(const QString& text) const;
    void restoreText(const QString& text);
};

} // namespace vellumark
