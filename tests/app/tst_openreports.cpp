#include "support/WindowTests.h"

#include "app/ErrorListModel.h"
#include "app/LogExport.h"
#include "app/ReportLoader.h"
#include "capture/ErrorList.h"
#include "capture/JsonLines.h"
#include "capture/TraceConnection.h"
#include "common/PeerAddress.h"

#include <QApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

using namespace vellumark;
using namespace vellumark::testing;

namespace {

// The entries of every sample report, as the collector writes them (with their stamp, origin and
// frames) and as the window's list holds them when they arrive over the network.
class TCollectorLines : public TRecordSink {
public:
    std::string lines;
    bool wantsExtras() const override { return true; }
    void finish(const TErrorDetails&) override {}
    void finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) override {
        TErrorEntryView view = viewOf(record);
        view.Stamp = extras.Stamp;
        view.Host = extras.Host;
        view.Pid = extras.Pid;
        view.Peer = "127.0.0.1";
        appendJsonEntry(lines, view, extras.Frames, TJsonWriter::Collector);
    }
};

std::string allSamples() {
    std::string stream;
    for (const char* sample : kReportSamples)
        stream += readSample(sample);
    return stream;
}

// The list of the samples received in one stream.
const TErrorList& samplesReceived() {
    static TErrorList list;
    if (list.count() == 0) {
        TTraceConnection connection(list);
        connection.feed(allSamples());
        connection.close();
    }
    return list;
}

std::vector<TErrorDetails> entriesOf(const TErrorList& list) {
    std::vector<TErrorDetails> out;
    for (std::size_t i = 0; i < list.count(); ++i)
        out.push_back(list.entry(i).toDetails());
    return out;
}

// Entry n of a file of reports.
TErrorDetails numberedRecord(std::size_t n) {
    return {"05/10/1999 19:22",
            "/www/" + std::string(200, 'f') + ".php3",
            std::to_string(n),
            "Warning",
            "report " + std::to_string(n),
            ""};
}

std::size_t fieldBytes(const TErrorDetails& record) {
    std::size_t bytes = 0;
    forEachRow<kRecordFields>([&](auto i) { bytes += (record.*kRecordFields[i].record).size(); });
    return bytes;
}

// A report line of the window's form for entry n.
std::string numberedLine(std::size_t n) {
    const TErrorDetails record = numberedRecord(n);
    std::string line;
    appendJsonEntry(line, viewOf(record), {}, TJsonWriter::Window);
    return line;
}

// Holds the loading thread before each read until released.
class TGate {
public:
    void wait() {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_passes > 0; });
        --m_passes;
        --m_waiting;
    }
    void pass(int n = 1) {
        const std::lock_guard lock(m_mutex);
        m_passes += n;
        m_changed.notify_all();
    }
    bool someoneWaits() {
        const std::lock_guard lock(m_mutex);
        return m_waiting > 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_passes = 0;
    int m_waiting = 0;
};

} // namespace

class TestOpenReports : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initWindowTestCase(m_errors); }
    void init() { initWindowTest(m_config, m_errors); }
    void cleanup() { cleanupWindowTest(m_config); }

    void roundTripsThroughTheDialog();
    void collectorsFileGivesTheSameLog();
    void dropAndBadInput();
    void progressAndCancel();
    void fullListStopsTheLoad();
    void linesAcrossReads_data();
    void linesAcrossReads();

private:
    QStringList m_errors;
    std::unique_ptr<QTemporaryDir> m_config;
};

// The samples received over the network, saved as reports and opened again in another window
// through File > Open: the same six fields and peers, byte for byte, the newest selected while the
// call-stack pane keeps its text.
void TestOpenReports::roundTripsThroughTheDialog() {
    const std::size_t count = samplesReceived().count();
    auto sender = listeningForm(m_errors);
    QCOMPARE(sendAndWait(*sender, allSamples(), count, m_errors), QString());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept.jsonl"));
    saveLog(path, sender->errorList(), TLogForm::Reports);

    TVellumarkForm form("127.0.0.1", 0);
    form.show();
    form.callStackPane()->setPlainText(QStringLiteral("kept text"));
    QStringList filters;
    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        filters = dialog->nameFilters();
        QVERIFY(dialog->fileMode() == QFileDialog::ExistingFiles);
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(path);
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    action(form, "Open1")->trigger();
    QCOMPARE(action(form, "Open1")->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    QCOMPARE(filters, QStringList({"Vellumark reports (*.jsonl)", "All files (*)"}));
    QVERIFY(waitUntil([&] { return !form.loading() && form.errorModel().entryCount() == count; }));
    QVERIFY(entriesOf(form.errorList()) == entriesOf(sender->errorList()));
    for (std::size_t i = 0; i < count; ++i)
        QCOMPARE(form.errorList().entry(i).Peer, std::string_view("127.0.0.1"));
    QCOMPARE(form.selectedIndex(), int(count) - 1);
    QCOMPARE(form.callStackPane()->toPlainText(), QStringLiteral("kept text"));
    QVERIFY(m_errors.isEmpty());

    // Saved again, the file is the same.
    const QString again = dir.filePath(QStringLiteral("again.jsonl"));
    saveLog(again, form.errorList(), TLogForm::Reports);
    QCOMPARE(readFile(again), readFile(path));

    // Opened once more, the entries come after those in the list.
    form.openFiles({path});
    QVERIFY(waitUntil([&] { return !form.loading() && form.errorModel().entryCount() == 2 * count; }));
    QCOMPARE(form.selectedIndex(), 2 * int(count) - 1);
    QCOMPARE(form.errorList().entry(count).toDetails(), form.errorList().entry(0).toDetails());
}

// The collector's file of the samples, opened and saved as a text log, gives the log of the same
// samples received over the network.
void TestOpenReports::collectorsFileGivesTheSameLog() {
    TCollectorLines collector;
    {
        TTraceConnection connection(collector);
        connection.feed(allSamples());
        connection.close();
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("collected.jsonl"));
    QVERIFY(writeFile(path, QByteArray::fromStdString(collector.lines)));
    const TErrorList& received = samplesReceived();
    TVellumarkForm form("127.0.0.1", 0);
    form.openFiles({path});
    QVERIFY(waitUntil([&] { return !form.loading() && form.errorModel().entryCount() == received.count(); }));
    QVERIFY(m_errors.isEmpty());
    QCOMPARE(logOf(form.errorList()), logOf(received));
    QVERIFY(entriesOf(form.errorList()) == entriesOf(received));
}

// A drop opens its files in order; bad lines are skipped and told once per file; a file that
// cannot be opened and one that is no reports are told, and add nothing.
void TestOpenReports::dropAndBadInput() {
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.jsonl"));
    const QString bad = dir.filePath(QStringLiteral("bad.jsonl"));
    const QString textLog = dir.filePath(QStringLiteral("trace.log"));
    const QString missing = dir.filePath(QStringLiteral("missing.jsonl"));
    QVERIFY(writeFile(good, QByteArray::fromStdString(numberedLine(1) + numberedLine(2))));
    QVERIFY(writeFile(bad, QByteArray::fromStdString(numberedLine(3) + "{\"line\":1e2}\n" + numberedLine(4) +
                                                     "[1]\n" + numberedLine(5))));
    QVERIFY(writeFile(textLog, "05/10/1999 19:22 [/www/x.php3, 12] - Bad thing\r\n" +
                                   QByteArray::fromStdString(numberedLine(6))));

    TVellumarkForm form("127.0.0.1", 0);
    form.show();
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(good), QUrl::fromLocalFile(missing), QUrl::fromLocalFile(bad),
                   QUrl::fromLocalFile(textLog)});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, {});
    QApplication::sendEvent(&form, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, {});
    QApplication::sendEvent(&form, &drop);
    QVERIFY(waitUntil([&] { return !form.loading() && m_errors.size() == 3; }));
    QCOMPARE(form.errorModel().entryCount(), std::size_t(5));
    for (std::size_t i = 0; i < 5; ++i)
        QCOMPARE(reportNumber(form.errorList().entry(i).ErrorMessage), static_cast<long long>(i + 1));
    QCOMPARE(m_errors.value(0),
             QStringLiteral("Cannot open file %1: No such file or directory.").arg(missing));
    QCOMPARE(
        m_errors.value(1),
        QStringLiteral("%1: 2 lines skipped; the first is line 2: a number not in the form the writer uses.")
            .arg(bad));
    QCOMPARE(
        m_errors.value(2),
        QStringLiteral("%1 is not a file of Vellumark reports: line 1 is not a JSON object.").arg(textLog));
    delete mime;
}

// A large file loads in the background: the status bar shows itself with the progress and Cancel;
// cancelling keeps what was added, and the status bar hides again.
void TestOpenReports::progressAndCancel() {
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("big.jsonl"));
    std::string lines;
    for (std::size_t n = 0; n < 60000; ++n)
        lines += numberedLine(n);
    QVERIFY(lines.size() > std::size_t(12) << 20); // several reads
    QVERIFY(writeFile(big, QByteArray::fromStdString(lines)));

    TGate gate;
    TVellumarkForm form("127.0.0.1", 0);
    // However the test ends, the load is let go before the window goes.
    const std::unique_ptr<TGate, void (*)(TGate*)> release(&gate, [](TGate* g) { g->pass(1 << 20); });
    form.show();
    action(form, "Statusbar1")->trigger(); // hidden
    auto* statusBar = form.findChild<QStatusBar*>(QStringLiteral("StatusBar1"));
    QVERIFY(statusBar && !statusBar->isVisible());
    form.setBeforeLoadRead([&gate] { gate.wait(); });
    form.openFiles({big});
    QVERIFY(form.loading());
    QVERIFY(statusBar->isVisible());
    QVERIFY(form.loadProgress()->isVisible() && form.loadCancel()->isVisible());
    QVERIFY(waitUntil([&] { return gate.someoneWaits(); }));
    gate.pass(); // the first read
    QVERIFY(waitUntil([&] {
        return gate.someoneWaits() && form.errorModel().entryCount() > 0 &&
               form.errorModel().entryCount() == form.errorList().count();
    }));
    const QString progress =
        QStringLiteral("big.jsonl: 4.2 MB read, %1 entries added").arg(form.errorList().count());
    QVERIFY2(waitUntil([&] { return form.loadProgress()->text() == progress; }),
             qPrintable(form.loadProgress()->text()));
    const std::size_t added = form.errorModel().entryCount();
    QVERIFY(added < 60000);
    QTest::mouseClick(form.loadCancel(), Qt::LeftButton);
    gate.pass(100);
    QVERIFY(waitUntil([&] { return !form.loading(); }));
    QCOMPARE(form.errorModel().entryCount(), added);
    QVERIFY(!statusBar->isVisible());
    QVERIFY(!form.loadProgress()->isVisible());
    QVERIFY(m_errors.isEmpty());
}

// The list's bounds stop a load: the full list's message once, and how many were not taken.
void TestOpenReports::fullListStopsTheLoad() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("many.jsonl"));
    std::string lines;
    for (std::size_t n = 0; n < 100; ++n)
        lines += numberedLine(n);
    QVERIFY(writeFile(path, QByteArray::fromStdString(lines)));
    std::size_t limit = 0;
    for (std::size_t n = 0; n < 40; ++n)
        limit += fieldBytes(numberedRecord(n));
    TVellumarkForm form("127.0.0.1", 0);
    form.listener().call([&](TTraceListener&) { form.errorList().setByteLimit(limit); });
    form.openFiles({path, path});
    QVERIFY(waitUntil([&] { return !form.loading() && m_errors.size() >= 3; }));
    QTest::qWait(50);
    QCOMPARE(form.errorModel().entryCount(), std::size_t(40));
    // The full list's own message comes once, through the listener's notice; the load's after it.
    QCOMPARE(m_errors.size(), 3);
    QCOMPARE(m_errors.count(QStringLiteral("Unable to insert a line.")), 1);
    m_errors.removeAll(QStringLiteral("Unable to insert a line."));
    QCOMPARE(m_errors,
             QStringList({QStringLiteral("%1: 60 entries were not taken; the list is full.").arg(path),
                          QStringLiteral("%1: 100 entries were not taken; the list is full.").arg(path)}));
}

// Lines in every place a read can cut them, and past the bound, each counted in file order: a
// table of files, the reports the loader hands on in order and its account of the bad lines.
void TestOpenReports::linesAcrossReads_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<long long>>("reports");
    QTest::addColumn<int>("badLines");
    QTest::addColumn<int>("firstBadLine");
    QTest::addColumn<int>("firstBadFault");
    QTest::addColumn<bool>("estimated"); // the file's size was told ahead, close to what it holds

    // A line longer than a read that is an entry: a key the form does not know holds the bulk.
    std::string longLine = numberedLine(3);
    longLine.insert(1, "\"padding\":\"" + std::string(std::size_t(9) << 20, 'p') + "\",");
    const std::string tooLong = "{\"padding\":\"" + std::string(kMaxJsonLineLength, 'p') + "\"}";
    QTest::newRow("longer than a read")
        << QByteArray::fromStdString(numberedLine(1) + longLine + numberedLine(2))
        << QList<long long>{1, 3, 2} << 0 << 0 << 0 << false;
    QTest::newRow("past the bound") << QByteArray::fromStdString(numberedLine(1) + tooLong + "\n" +
                                                                 numberedLine(2))
                                    << QList<long long>{1, 2} << 1 << 2 << int(TJsonFault::TooLong) << false;
    QTest::newRow("past the bound, last, no LF")
        << QByteArray::fromStdString(numberedLine(1) + tooLong) << QList<long long>{1} << 1 << 2
        << int(TJsonFault::TooLong) << false;

    // Several reads of CR LF lines, bad lines far in, the last line without its LF.
    std::string many;
    QList<long long> taken;
    for (long long n = 1; n <= 40000; ++n) {
        std::string line = n == 25000   ? std::string("{\"line\":1e2}\n")
                           : n == 31000 ? "[1]\n"
                                        : numberedLine(n);
        line.insert(line.size() - 1, "\r");
        if (n == 40000)
            line.resize(line.size() - 2);
        else if (n != 25000 && n != 31000)
            taken << n;
        many += line;
        if (n == 40000)
            taken << n;
    }
    QVERIFY(many.size() > std::size_t(3) * (std::size_t(4) << 20));
    QTest::newRow("many reads") << QByteArray::fromStdString(many) << taken << 2 << 25000
                                << int(TJsonFault::BadNumber) << true;
    QTest::newRow("empty") << QByteArray() << QList<long long>{} << 0 << 0 << 0 << false;
}

void TestOpenReports::linesAcrossReads() {
    QFETCH(QByteArray, file);
    QFETCH(QList<long long>, reports);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("reports.jsonl"));
    QVERIFY(writeFile(path, file));

    QList<long long> handed;
    std::size_t handedBytes = 0;
    // What the loader said the file holds, and how many entries it had handed on by then.
    std::vector<std::tuple<std::size_t, std::size_t, qsizetype>> told;
    TReportLoader::THooks hooks;
    hooks.append = [&](std::span<const TJsonEntries> batches) {
        std::size_t count = 0;
        for (const TJsonEntries& entries : batches)
            for (std::size_t i = 0; i < entries.size(); ++i, ++count) {
                const TErrorEntryView entry = entries[i];
                handed << reportNumber(entry.ErrorMessage);
                forEachRow<kRecordFields>(
                    [&](auto f) { handedBytes += (entry.*kRecordFields[f].view).size(); });
            }
        return count;
    };
    hooks.expect = [&](std::size_t entries, std::size_t bytes) {
        told.emplace_back(entries, bytes, handed.size());
    };
    TReportLoader loader({QFile::encodeName(path).toStdString()}, std::move(hooks));
    QVERIFY(waitUntil([&] { return loader.finished(); }));
    const std::vector<TLoadOutcome> outcomes = loader.takeOutcomes();
    QCOMPARE(outcomes.size(), std::size_t(1));
    const TLoadOutcome& outcome = outcomes.front();
    QVERIFY(outcome.openError.empty() && !outcome.notReports && !outcome.full && !outcome.cancelled);
    QCOMPARE(handed, reports);
    QCOMPARE(outcome.added, std::uint64_t(reports.size()));
    QTEST(int(outcome.badLines), "badLines");
    QTEST(int(outcome.firstBadLine), "firstBadLine");
    QTEST(int(outcome.firstBadFault), "firstBadFault");
    // Told once at most, before any entry is handed on; a file of like lines within a few percent.
    QVERIFY(told.size() <= 1);
    QFETCH(bool, estimated);
    if (estimated) {
        QCOMPARE(told.size(), std::size_t(1));
        const auto [entries, bytes, before] = told.front();
        QCOMPARE(before, qsizetype(0));
        QVERIFY2(std::abs(double(entries) / double(reports.size()) - 1) < 0.05,
                 std::to_string(entries).c_str());
        QVERIFY2(std::abs(double(bytes) / double(handedBytes) - 1) < 0.05, std::to_string(bytes).c_str());
    }
}

QTEST_MAIN(TestOpenReports)
#include "tst_openreports.moc"
