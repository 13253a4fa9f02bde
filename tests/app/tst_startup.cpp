#include "Startup.h"

#include <QTest>

#include <map>
#include <string>

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void choosesThePlatform_data() {
        QTest::addColumn<QString>("environment"); // NAME=value;NAME=value
        QTest::addColumn<bool>("platformArgument");
        QTest::addColumn<bool>("xcbAvailable");
        QTest::addColumn<QString>("expected");
        QTest::newRow("wayland with xwayland")
            << "WAYLAND_DISPLAY=wayland-0;DISPLAY=:0" << false << true << "xcb";
        QTest::newRow("session type only") << "XDG_SESSION_TYPE=wayland;DISPLAY=:1" << false << true << "xcb";
        QTest::newRow("wayland without xwayland") << "WAYLAND_DISPLAY=wayland-0" << false << true << "";
        QTest::newRow("no xcb plugin") << "WAYLAND_DISPLAY=wayland-0;DISPLAY=:0" << false << false << "";
        QTest::newRow("user's choice kept")
            << "WAYLAND_DISPLAY=wayland-0;DISPLAY=:0;QT_QPA_PLATFORM=wayland" << false << true << "";
        QTest::newRow("-platform kept") << "WAYLAND_DISPLAY=wayland-0;DISPLAY=:0" << true << true << "";
        QTest::newRow("plain x11") << "DISPLAY=:0;XDG_SESSION_TYPE=x11" << false << true << "";
        QTest::newRow("nothing") << "" << false << true << "";
    }
    void choosesThePlatform() {
        QFETCH(QString, environment);
        QFETCH(bool, platformArgument);
        QFETCH(bool, xcbAvailable);
        QFETCH(QString, expected);
        std::map<std::string, std::string> env;
        for (const QString& pair : environment.split(';', Qt::SkipEmptyParts))
            env[pair.section('=', 0, 0).toStdString()] = pair.section('=', 1).toStdString();
        const auto lookup = [&](const char* name) {
            const auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
        };
        QCOMPARE(QString::fromStdString(vellumark::ChooseQtPlatform(lookup, platformArgument, xcbAvailable)),
                 expected);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
