#pragma once

#include "app/ErrorBox.h"

#include <QApplication>
#include <QString>

#include <vector>

namespace vellumark::bench {

// What every window benchmark runs in: the application, with the error boxes recorded instead of
// shown (a benchmark reports them rather than waiting for a click).
class GuiBenchApplication {
public:
    GuiBenchApplication(int& argc, char** argv) : m_application(argc, argv) {
        QApplication::setApplicationName(QStringLiteral("Vellumark"));
        ErrorBox::setRecorder([this](const QString& text) { boxes.push_back(text); });
    }
    ~GuiBenchApplication() { ErrorBox::setRecorder(nullptr); }
    GuiBenchApplication(const GuiBenchApplication&) = delete;
    GuiBenchApplication& operator=(const GuiBenchApplication&) = delete;

    std::vector<QString> boxes;

private:
    QApplication m_application;
};

} // namespace vellumark::bench
