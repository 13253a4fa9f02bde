#include "app/ErrorBox.h"

#include "app/MessageBox.h"
#include "app/Text.h"

#include <QPointer>
#include <QWidget>

#include <deque>
#include <string>
#include <utility>

namespace vellumark {

std::string errorBoxText(std::string_view message) {
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.'))
        text += '.';
    return text;
}

namespace {

std::function<void(const QString&)>& recorder() {
    static std::function<void(const QString&)> r;
    return r;
}

struct TPending {
    QPointer<QWidget> parent;
    QString text;
};

std::deque<TPending>& pending() {
    static std::deque<TPending> q;
    return q;
}

bool g_showing = false;

void present(QWidget* parent, const QString& text) {
    if (recorder()) {
        recorder()(text);
        return;
    }
    TMessageBox box(QMessageBox::Critical, QStringLiteral("Vellumark"), text, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

void TErrorBox::show(QWidget* parent, std::string_view message) {
    const QString text = fromBytes(errorBoxText(message));
    for (const TPending& p : pending())
        if (p.text == text)
            return;
    pending().push_back({parent, text});
    if (g_showing)
        return; // shown by the box that is open now, once it closes
    g_showing = true;
    while (!pending().empty()) {
        // Out of the queue while it is shown: the same error raised meanwhile happened again and
        // is shown after it (once, however often it is raised while this box is open).
        const TPending next = pending().front();
        pending().pop_front();
        present(next.parent.data(), next.text);
    }
    g_showing = false;
}

void THandlerGuard::showError(std::string_view message) const {
    if (m_beforeErrorBox) {
        try {
            m_beforeErrorBox();
        } catch (...) {
            // The error at hand is the one to show.
        }
    }
    TErrorBox::show(m_window, message);
}

void TErrorBox::setRecorder(std::function<void(const QString&)> r) {
    recorder() = std::move(r);
}

bool TErrorBox::isShowing() {
    return g_showing;
}

} // namespace vellumark
