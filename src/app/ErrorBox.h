#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <string_view>

class QWidget;

namespace vellumark {

// The message shown for an error: a full stop is added when the message is not empty and its
// last character sorts after ".".
std::string ErrorBoxText(std::string_view message);

// The program's error box: critical icon, title "Vellumark", one OK button, parent the main
// window. Only one is open at a time; an error raised while one is open waits and is shown
// after it, and one whose text equals an error already waiting is not queued again.
class ErrorBox {
public:
    static void show(QWidget* parent, std::string_view message);

    // Tests replace the modal box with a recorder that receives the box's text.
    static void setRecorder(std::function<void(const QString&)> recorder);

    // Whether a box is open now (or the recorder is being called).
    static bool isShowing();
};

// Runs an event handler; the program's error and any std::exception end it and are shown in the
// error box, so no exception leaves a Qt slot.
template <class Handler> void guarded(QWidget* parent, Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        ErrorBox::show(parent, e.what());
    } catch (...) {
        ErrorBox::show(parent, "Unknown error");
    }
}

} // namespace vellumark
