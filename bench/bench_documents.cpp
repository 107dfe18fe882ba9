// Times the main window's load, append and save on sets of many small and a
// few large files, each against floors measured in the same run on the same
// files (plain QFile reads, plain in-place writes, QSaveFile writes) and
// against perl doing the same rewrite from the command line. The save's
// check that no file changed since it was read is timed on its own too.
//
//   bench_documents [--reps N] [A] [B] [C]
//
// A: 1,000 files of 4 KB, B: 10,000 files of 4 KB, C: 20 files of 5 MB;
// all three when none is named. Each measurement is repeated N times (3 by
// default) and the best is compared; the median and the first round, which
// also pays for growing the process's heap, are shown beside it. The page
// cache cannot be dropped here, so the files are read once before the first
// round and every figure is a warm-cache one; dirty pages are synced before
// every timed write.

#include "documentfile.h"
#include "mainwindow.h"
#include "posixfile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DataSet
{
    char name;
    int files;
    qsizetype bytes;
    // The save and the whole pass before saves were synced in batches,
    // best of 3 on this kind of machine: they must not get slower.
    qint64 earlierSave;
    qint64 earlierPass;
};

const DataSet dataSets[] = {
    { 'A', 1000, 4096, 851000000, 924000000 },
    { 'B', 10000, 4096, 3870000000, 4430000000 },
    { 'C', 20, 5 * 1024 * 1024, 176000000, 1180000000 },
};

// A Debug build of the window reports the shown document on every change of
// row and a whole document on every append; that output would bury the
// table, so debug messages are counted and dropped. Their formatting is still
// timed. Other builds compile that output out and count none.
qsizetype debugBytes = 0;
QtMessageHandler defaultHandler = nullptr;

void countDebugOutput(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg) {
        debugBytes += message.size();
        return;
    }
    defaultHandler(type, context, message);
}

[[noreturn]] void fail(const QString &what)
{
    std::fprintf(stderr, "bench_documents: %s\n", qPrintable(what));
    std::exit(1);
}

// Text-like content: ASCII words in LF-ended lines, different in every file
// (the file's number seeds the words), exactly `size` bytes long.
QByteArray makeContent(int number, qsizetype size)
{
    static const char *const words[] = {
        "alder", "basalt", "cinder", "drift", "ember", "fjord", "glacier", "heath",
        "inlet", "juniper", "kelp", "lichen", "moraine", "nettle", "osprey", "peat",
        "quartz", "rowan", "skerry", "tarn", "umber", "vale", "willow", "yarrow",
    };
    QByteArray out;
    out.reserve(size);
    quint32 seed = 2166136261u ^ quint32(number) * 16777619u;
    int line = 0;
    while (out.size() < size) {
        QByteArray text = QByteArray::number(number) + ':' + QByteArray::number(++line);
        const int count = 4 + int(seed % 9);
        for (int i = 0; i < count; ++i) {
            seed = seed * 1664525u + 1013904223u;
            text += ' ';
            text += words[(seed >> 16) % (sizeof words / sizeof *words)];
        }
        text += '\n';
        out += text;
    }
    out.truncate(size - 1);
    out += '\n';
    return out;
}

QString fileName(int number)
{
    // Three kinds of name, so every icon of the list shows up.
    static const char *const kinds[][2] = {
        { "notes_", ".txt" }, { "report-", ".xml" }, { "module_", ".cpp" },
    };
    const auto &kind = kinds[number % 3];
    return QLatin1String(kind[0]) + QStringLiteral("%1").arg(number, 5, 10, QLatin1Char('0'))
        + QLatin1String(kind[1]);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        fail(QStringLiteral("cannot write %1").arg(path));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(path));
    return file.readAll();
}

double seconds(qint64 nanoseconds)
{
    return double(nanoseconds) / 1e9;
}

qint64 timed(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed();
}

// Best and median of the rounds of one measurement.
struct Samples
{
    QList<qint64> values;

    void add(qint64 value) { values.append(value); }
    qint64 best() const { return *std::min_element(values.cbegin(), values.cend()); }
    // The first round runs in a process whose heap has not grown yet.
    qint64 first() const { return values.first(); }
    qint64 median() const
    {
        QList<qint64> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(sorted.size() / 2);
    }
};

struct Results
{
    Samples readFloor, decodeFloor, load, tail, append, save, check, inPlaceFloor, saveFileFloor,
        perl, pass;
    qsizetype loadDebug = 0, appendDebug = 0;
};

template<typename T>
T *child(QWidget *window, const char *name)
{
    T *widget = window->findChild<T *>(QLatin1String(name));
    if (!widget)
        fail(QStringLiteral("the window has no %1").arg(QLatin1String(name)));
    return widget;
}

void processUntil(const std::function<bool()> &done, const char *what)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000)
            fail(QStringLiteral("timed out waiting for %1").arg(QLatin1String(what)));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

class Bench
{
public:
    Bench(MainWindow &window, const QString &root, const DataSet &set)
        : window(window), set(set), root(root)
    {
        fileList = child<QListWidget>(&window, "fileList");
        textAppend = child<QPlainTextEdit>(&window, "textAppend");
        location = child<QComboBox>(&window, "comboBoxLocation");
        execute = child<QPushButton>(&window, "pushButtonExecute");
        save = child<QPushButton>(&window, "pushButtonSave");
    }

    Results run(int rounds)
    {
        create();
        // Warm the cache once: every round then starts from the same state.
        for (const QString &path : std::as_const(appPaths))
            readFile(path);
        Results results;
        for (int round = 0; round < rounds; ++round)
            runRound(&results);
        return results;
    }

    qsizetype totalBytes() const { return qsizetype(set.files) * set.bytes; }

private:
    void create()
    {
        const QString appDir = root + QLatin1String("/window");
        const QString perlDir = root + QLatin1String("/perl");
        if (!QDir().mkpath(appDir) || !QDir().mkpath(perlDir))
            fail(QStringLiteral("cannot create %1").arg(root));
        for (int i = 0; i < set.files; ++i) {
            const QString name = fileName(i);
            originals.append(makeContent(i, set.bytes));
            appended.append('T' + originals.last() + 'T');
            appPaths.append(appDir + QLatin1Char('/') + name);
            perlPaths.append(perlDir + QLatin1Char('/') + name);
        }
        restore();
    }

    // Puts the original bytes back in both copies, outside any timing.
    void restore()
    {
        for (int i = 0; i < set.files; ++i) {
            writeFile(appPaths.at(i), originals.at(i));
            writeFile(perlPaths.at(i), originals.at(i));
        }
        ::sync();
    }

    void runRound(Results *results)
    {
        restore();

        qsizetype readBytes = 0;
        results->readFloor.add(timed([&] {
            for (const QString &path : std::as_const(appPaths)) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                    fail(QStringLiteral("cannot read %1").arg(path));
                readBytes += file.readAll().size();
            }
        }));
        if (readBytes != totalBytes())
            fail(QStringLiteral("the read floor read %1 bytes").arg(readBytes));

        // Not a target: how much of a load the text conversion alone takes.
        QStringList decoded;
        results->decodeFloor.add(timed([&] {
            for (const QString &path : std::as_const(appPaths)) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                    fail(QStringLiteral("cannot read %1").arg(path));
                decoded.append(QString::fromUtf8(file.readAll()));
            }
        }));
        decoded.clear();

        debugBytes = 0;
        const qint64 load = timed([&] { window.loadFiles(appPaths); });
        if (fileList->count() != set.files)
            fail(QStringLiteral("the list has %1 rows after the load").arg(fileList->count()));
        // Nothing activates a window again on the offscreen platform when a
        // modal dialog closes, so this does what a desktop would.
        const qint64 tail = timed([&] {
            QApplication::setActiveWindow(&window);
            window.activateWindow();
            processUntil([&] { return fileList->currentRow() == 0; }, "the first row to be current");
        });
        results->load.add(load);
        results->tail.add(tail);
        results->loadDebug = debugBytes;

        textAppend->setPlainText(QStringLiteral("T"));
        location->setCurrentIndex(2);
        debugBytes = 0;
        const qint64 append = timed([&] { execute->click(); });
        results->append.add(append);
        results->appendDebug = debugBytes;
        if (!window.isModified())
            fail(QStringLiteral("the append changed nothing"));

        ::sync();
        const qint64 saved = timedSave();
        results->save.add(saved);
        if (window.isModified())
            fail(QStringLiteral("the save did not complete"));
        check(appPaths);
        results->pass.add(load + tail + append + saved);
        results->check.add(timedCheck());

        ::sync();
        results->inPlaceFloor.add(timed([&] {
            for (int i = 0; i < set.files; ++i) {
                QFile file(appPaths.at(i));
                if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                    || file.write(appended.at(i)) != appended.at(i).size())
                    fail(QStringLiteral("cannot write %1").arg(appPaths.at(i)));
            }
        }));

        ::sync();
        results->saveFileFloor.add(timed([&] {
            for (int i = 0; i < set.files; ++i) {
                QSaveFile file(appPaths.at(i));
                if (!file.open(QIODevice::WriteOnly)
                    || file.write(appended.at(i)) != appended.at(i).size() || !file.commit())
                    fail(QStringLiteral("cannot save %1").arg(appPaths.at(i)));
            }
        }));
        ::sync();

        results->perl.add(timedPerl());
        check(perlPaths);
    }

    // From the moment the question is answered to the moment the click on
    // Save returns: the writing, not the time the box takes to appear.
    qint64 timedSave()
    {
        QElapsedTimer clock;
        qint64 answeredAt = -1;
        QTimer answer;
        answer.setInterval(0);
        QObject::connect(&answer, &QTimer::timeout, &answer, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            QAbstractButton *button = box->button(QMessageBox::Save);
            if (!button)
                fail(QStringLiteral("the save question has no Save button"));
            answer.stop();
            answeredAt = clock.nsecsElapsed();
            button->click();
        });
        answer.start();
        clock.start();
        save->click();
        const qint64 doneAt = clock.nsecsElapsed();
        answer.stop();
        if (answeredAt < 0)
            fail(QStringLiteral("the save asked no question"));
        return doneAt - answeredAt;
    }

    // What the save does on every file to make sure it still holds what was
    // read: the same calls, on the files as the save left them, timed alone.
    qint64 timedCheck()
    {
        QStringList texts;
        for (const QByteArray &bytes : std::as_const(appended))
            texts.append(QString::fromUtf8(bytes));
        return timed([&] {
            for (int i = 0; i < set.files; ++i) {
                const QByteArray path = QFile::encodeName(appPaths.at(i));
                struct stat status;
                PosixFile file;
                QByteArray bytes;
                if (::lstat(path.constData(), &status) != 0 || !file.open(path, O_RDONLY | O_NOFOLLOW)
                    || !file.status(&status) || !file.readAll(&bytes, status.st_size)
                    || !DocumentFile::encodesTo(texts.at(i), DocumentFile::Utf8, bytes))
                    fail(QStringLiteral("the check failed on %1").arg(appPaths.at(i)));
            }
        });
    }

    qint64 timedPerl()
    {
        QByteArray list;
        for (const QString &path : std::as_const(perlPaths))
            list += QFile::encodeName(path) + '\0';
        QProcess perl;
        perl.setProgram(QStringLiteral("xargs"));
        // ${_} and not $_T, which perl would read as a variable of that name.
        perl.setArguments({ QStringLiteral("-0"), QStringLiteral("perl"), QStringLiteral("-0777"),
                            QStringLiteral("-pi"), QStringLiteral("-e"),
                            QStringLiteral("$_=\"T${_}T\"") });
        perl.setProcessChannelMode(QProcess::ForwardedChannels);
        const qint64 elapsed = timed([&] {
            perl.start();
            if (!perl.waitForStarted(-1))
                fail(QStringLiteral("cannot start xargs"));
            perl.write(list);
            perl.closeWriteChannel();
            perl.waitForFinished(-1);
        });
        if (perl.exitStatus() != QProcess::NormalExit || perl.exitCode() != 0)
            fail(QStringLiteral("xargs perl failed"));
        return elapsed;
    }

    // Spot checks: the first, the last and a few between hold "T" + old + "T".
    void check(const QStringList &paths) const
    {
        const int last = set.files - 1;
        for (int i : { 0, last / 3, last / 2, 2 * last / 3, last }) {
            if (readFile(paths.at(i)) != appended.at(i))
                fail(QStringLiteral("%1 does not hold the appended text").arg(paths.at(i)));
        }
    }

    MainWindow &window;
    const DataSet set;
    const QString root;
    QListWidget *fileList;
    QPlainTextEdit *textAppend;
    QComboBox *location;
    QPushButton *execute;
    QPushButton *save;
    QStringList appPaths;
    QStringList perlPaths;
    QList<QByteArray> originals;
    QList<QByteArray> appended;
};

QString timeText(qint64 nanoseconds)
{
    const double s = seconds(nanoseconds);
    if (s >= 1.0)
        return QString::number(s, 'f', 2) + QLatin1String(" s");
    return QString::number(s * 1000.0, 'f', 1) + QLatin1String(" ms");
}

void row(const char *phase, const Samples &samples, const QString &floor, const QString &ratio,
         const QString &verdict)
{
    std::printf("  %-22s %9s %9s %9s  %-20s %7s  %s\n", phase, qPrintable(timeText(samples.best())),
                qPrintable(timeText(samples.median())), qPrintable(timeText(samples.first())),
                qPrintable(floor), qPrintable(ratio), qPrintable(verdict));
}

QString ratioText(double ratio)
{
    return QString::number(ratio, 'f', 2) + QLatin1Char('x');
}

QString verdict(bool met, const char *target)
{
    return QLatin1String(met ? "met    " : "MISSED ") + QLatin1String(target);
}

void report(const DataSet &set, const Results &r, int rounds)
{
    std::printf("\nSet %c: %d files of %lld bytes, %d rounds\n", set.name, set.files,
                static_cast<long long>(set.bytes), rounds);
    std::printf("  %-22s %9s %9s %9s  %-20s %7s  %s\n", "phase", "best", "median", "first",
                "floor (best)", "ratio", "target");
    const double load = double(r.load.best());
    row("read floor (readAll)", r.readFloor, QString(), QString(), QString());
    row("  readAll + fromUtf8", r.decodeFloor, QString(), QString(), QLatin1String("(for reference)"));
    const double loadRatio = load / double(r.readFloor.best());
    row("load", r.load, QLatin1String("read ") + timeText(r.readFloor.best()), ratioText(loadRatio),
        verdict(loadRatio <= 3.0, "<= 3x read floor"));
    row("  then row 0 current", r.tail, QString(), QString(), QString());
    std::printf("  %-22s %7.1f us/file\n", "  load per file", load / 1e3 / set.files);
    row("append", r.append, QString(), QString(),
        set.files >= 10000 ? verdict(r.append.best() < 200000000, "< 0.2 s") : QString());
    const double saveRatio = double(r.save.best()) / double(r.saveFileFloor.best());
    const bool many = set.files >= 10000;
    row("save", r.save, QLatin1String("QSaveFile ") + timeText(r.saveFileFloor.best()),
        ratioText(saveRatio),
        many ? verdict(saveRatio <= 0.4, "<= 0.4x QSaveFile floor")
             : verdict(saveRatio <= 1.2, "<= 1.2x QSaveFile floor"));
    row("  before: save", Samples{ { set.earlierSave } }, QString(),
        ratioText(double(r.save.best()) / double(set.earlierSave)),
        verdict(r.save.best() <= set.earlierSave, "no slower"));
    const double checkShare = double(r.check.best()) / double(r.save.best());
    row("  of it: change check", r.check, QLatin1String("save ") + timeText(r.save.best()),
        QString::number(checkShare * 100.0, 'f', 1) + QLatin1Char('%'),
        verdict(checkShare <= 0.1, "<= 10% of the save"));
    row("in-place write floor", r.inPlaceFloor, QString(), QString(), QString());
    row("QSaveFile floor", r.saveFileFloor, QString(), QString(), QString());
    row("perl -0777 -pi", r.perl, QString(), QString(), QString());
    const double passRatio = double(r.pass.best()) / double(r.perl.best());
    row("whole pass", r.pass, QLatin1String("perl ") + timeText(r.perl.best()), ratioText(passRatio),
        many ? verdict(passRatio <= 1.0, "<= 1.0x perl") : QString());
    row("  before: whole pass", Samples{ { set.earlierPass } }, QString(),
        ratioText(double(r.pass.best()) / double(set.earlierPass)),
        verdict(r.pass.best() <= set.earlierPass, "no slower"));
    if (r.loadDebug || r.appendDebug)
        std::printf("  debug output dropped: load %lld chars, append %lld chars (one round)\n",
                    static_cast<long long>(r.loadDebug), static_cast<long long>(r.appendDebug));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // The window reads and writes its settings; keep the user's own apart.
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid())
        fail(QStringLiteral("cannot create a settings folder"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());

    QApplication application(argc, argv);
    defaultHandler = qInstallMessageHandler(countDebugOutput);

    int rounds = 3;
    QList<DataSet> chosen;
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--reps") && i + 1 < arguments.size()) {
            rounds = arguments.at(++i).toInt();
            if (rounds < 1)
                fail(QStringLiteral("--reps needs a positive count"));
            continue;
        }
        const auto found = std::find_if(std::begin(dataSets), std::end(dataSets), [&](const DataSet &set) {
            return argument.compare(QChar::fromLatin1(set.name), Qt::CaseInsensitive) == 0;
        });
        if (found == std::end(dataSets))
            fail(QStringLiteral("usage: bench_documents [--reps N] [A] [B] [C]"));
        chosen.append(*found);
    }
    if (chosen.isEmpty())
        chosen = { dataSets[0], dataSets[1], dataSets[2] };

    QTemporaryDir dataDir(QDir::tempPath() + QLatin1String("/bench_documents-XXXXXX"));
    if (!dataDir.isValid())
        fail(QStringLiteral("cannot create a data folder"));

    MainWindow window;
    window.show();
    processUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); },
                 "the window to be shown");

    std::printf("bench_documents: platform %s, data in %s, warm page cache\n",
                qPrintable(QGuiApplication::platformName()), qPrintable(dataDir.path()));
    QHash<char, Results> all;
    for (const DataSet &set : std::as_const(chosen)) {
        Bench bench(window, dataDir.path() + QLatin1Char('/') + QLatin1Char(set.name), set);
        const Results results = bench.run(rounds);
        report(set, results, rounds);
        all.insert(set.name, results);
    }

    if (all.contains('A') && all.contains('B')) {
        const double perFileA = double(all.value('A').load.best()) / 1000.0;
        const double perFileB = double(all.value('B').load.best()) / 10000.0;
        const double growth = perFileB / perFileA;
        std::printf("\nLoad per file, 10,000 against 1,000 files: %.1f us / %.1f us = %.2fx  %s\n",
                    perFileB / 1e3, perFileA / 1e3, growth,
                    qPrintable(verdict(growth <= 1.5, "<= 1.5x")));
    }
    return 0;
}
