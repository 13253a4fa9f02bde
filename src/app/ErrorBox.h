#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

class QWidget;

namespace vellumark {

// The message shown for an error: a full stop is added when the message is not empty and its
// last character sorts after ".".
std::string errorBoxText(std::string_view message);

// The program's error box: critical icon, title "Vellumark", one OK button, parent the main
// window. Only one is open at a time; an error raised while one is open waits and is shown
// after it, and one whose text equals an error already waiting is not queued again. The error
// of the open box is no longer waiting: raised again meanwhile, it is shown once more after it,
// so a repeated error is never lost and a flood of it costs one box per box the user closes.
class TErrorBox {
public:
    static void show(QWidget* parent, std::string_view message);

    // Tests replace the modal box with a recorder that receives the box's text.
    static void setRecorder(std::function<void(const QString&)> recorder);

    // Whether a box is open now (or the recorder is being called).
    static bool isShowing();
};

// Runs the event handlers of one window: the program's error and any std::exception end the
// handler and are shown in the error box over the window, so no exception leaves a Qt slot.
// beforeErrorBox runs first whenever a box is about to open (the box runs an event loop of its
// own: the main window makes its list view agree with the list there).
class THandlerGuard {
public:
    explicit THandlerGuard(QWidget* window, std::function<void()> beforeErrorBox = {})
        : m_window(window), m_beforeErrorBox(std::move(beforeErrorBox)) {}

    template <class Handler> void run(Handler&& handler) const {
        try {
            handler();
        } catch (const std::exception& e) {
            showError(e.what());
        } catch (...) {
            showError("Unknown error");
        }
    }

    // A slot that runs object->method() guarded; the signal's arguments are not passed on.
    template <class Object> auto slot(Object* object, void (Object::*method)()) const {
        return [this, object, method] { run([object, method] { (object->*method)(); }); };
    }

private:
    void showError(std::string_view message) const;

    QWidget* m_window;
    std::function<void()> m_beforeErrorBox;
};

} // namespace vellumark
