// The one test on the program's own port, 7869. CTest starts it in a private network namespace
// (run-in-private-network), where nothing else can hold the port and nothing the user runs sees it.

#include "support/WindowTests.h"

#include "app/ErrorListModel.h"
#include "app/Main.h"

#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace vellumark;
using namespace vellumark::testing;

class TestOwnPort : public QObject {
    Q_OBJECT
private slots:
    void listenOnStartOnTheProgramsPort();

private:
    QStringList m_errors;
};

void TestOwnPort::listenOnStartOnTheProgramsPort() {
    recordErrorBoxes(m_errors);
    std::unique_ptr<QTemporaryDir> config;
    useTemporaryConfigHome(config);
    writeSettings("[General]\nListenOnStart=1\n");

    const bool shared = qEnvironmentVariableIsSet("VELLUMARK_SHARED_NETWORK");
    // In a namespace of its own the window listens as the program does, on every address; in the
    // shared one only on loopback.
    auto form = shared ? std::make_unique<TVellumarkForm>("127.0.0.1") : std::make_unique<TVellumarkForm>();
    const QString taken = QStringLiteral("Windows socket error: %1 (%2), on API 'bind'")
                              .arg(QString::fromLocal8Bit(std::strerror(EADDRINUSE)))
                              .arg(EADDRINUSE);
    if (shared && m_errors == QStringList({taken}))
        QSKIP("port 7869 is taken by another program, and no private network namespace could be made");

    QCOMPARE(m_errors, QStringList());
    QVERIFY(form->listener().isActive());
    QVERIFY(action(*form, "Listen1")->isChecked());
    QCOMPARE(form->listener().localPort(), std::uint16_t(7869));
    TClient client(7869);
    QVERIFY(client.send(readSample("fatal_in_function.txt")));
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1; }));
    const QModelIndex row = form->errorModel().index(0);
    QCOMPARE(row.data().toString(),
             QStringLiteral("[Error] /home/www/scripts/fatal_in_function.php3 (3):Call to unsupported or "
                            "undefined function no_such_function()"));
    QVERIFY(row.data(Qt::ForegroundRole).isValid());
}

QTEST_MAIN(TestOwnPort)
#include "tst_ownport.moc"
