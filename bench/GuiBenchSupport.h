#pragma once

#include "app/ErrorBox.h"

#include <QApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vellumark::bench {

// A settings folder of the benchmark's own (never the user's), removed again with the object, and
// the offscreen platform unless another was chosen. Both go into the environment, so the object
// must exist before the QApplication.
class BenchSettingsFolder {
public:
    explicit BenchSettingsFolder(const char* name)
        : m_path(std::string("/tmp/vellumark-") + name + "-XXXXXX") {
        if (!::mkdtemp(m_path.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        ::setenv("XDG_CONFIG_HOME", m_path.c_str(), 1);
        if (!std::getenv("QT_QPA_PLATFORM"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ~BenchSettingsFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    BenchSettingsFolder(const BenchSettingsFolder&) = delete;
    BenchSettingsFolder& operator=(const BenchSettingsFolder&) = delete;

private:
    std::string m_path;
};

// What every window benchmark runs in: its settings folder, the application, with the error boxes
// recorded instead of shown (a benchmark reports them rather than waiting for a click). Windows
// must be gone before it.
class GuiBenchApplication {
public:
    GuiBenchApplication(const char* name, int& argc, char** argv)
        : m_settings(name), m_application(argc, argv) {
        QApplication::setApplicationName(QStringLiteral("Vellumark"));
        ErrorBox::setRecorder([this](const QString& text) { boxes.push_back(text); });
    }
    ~GuiBenchApplication() { ErrorBox::setRecorder(nullptr); }
    GuiBenchApplication(const GuiBenchApplication&) = delete;
    GuiBenchApplication& operator=(const GuiBenchApplication&) = delete;

    std::vector<QString> boxes;

private:
    BenchSettingsFolder m_settings; // before the application: made before it starts, removed after it
    QApplication m_application;
};

} // namespace vellumark::bench
