// Times the main window's load, append and save on sets of many small and a
// few large files, each against floors measured in the same run on the same
// files (plain QFile reads, plain overwrites, QSaveFile writes) and
// against perl doing the same rewrite from the command line. The save's
// check that no file changed since it was read is timed on its own too.
//
//   bench_documents [--reps N] [A] [B] [C]
//   bench_documents [--reps N] --unwritten
//
// A: 1,000 files of 4 KB, B: 10,000 files of 4 KB, C: 20 files of 5 MB;
// all three when none is named. --unwritten times only small saves (2 and
// 10 files of 4 KB) on a quiet file system and right after another process
// wrote a gigabyte there and did not sync it; it writes that gigabyte twice
// a round, so it runs only when asked for. Each set runs in a process of its own, in
// the order a user meets the phases: load, append, save, then the floors.
// The first round is therefore the process's first load, append and save,
// as a user's are, with all the memory they touch for the first time; it is
// shown beside the best of N rounds (3 by default) and the median, with the
// minor page faults and the CPU time of each phase. The page cache cannot
// be dropped here; every round writes the files first, so every figure is a
// warm-cache one. Dirty pages are synced before every timed write. The
// tables for the results file and the README are printed at the end.

#include "documentfile.h"
#include "mainwindow.h"
#include "posixfile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QLocale>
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
#include <optional>
#include <sys/resource.h>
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
// (the file's number seeds the words), exactly `size` bytes long. Room for
// the last line is reserved, so the buffer never moves: see withT().
QByteArray makeContent(int number, qsizetype size)
{
    static const char *const words[] = {
        "alder", "basalt", "cinder", "drift", "ember", "fjord", "glacier", "heath",
        "inlet", "juniper", "kelp", "lichen", "moraine", "nettle", "osprey", "peat",
        "quartz", "rowan", "skerry", "tarn", "umber", "vale", "willow", "yarrow",
    };
    QByteArray out;
    out.reserve(size + 256);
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

// "T" + content + "T" in one allocation. Freeing a large block before the
// first load would change how glibc's malloc serves that load (it raises its
// mmap threshold to the freed size), and the first round must meet the
// allocator as a user's first load does.
QByteArray withT(const QByteArray &content)
{
    QByteArray out;
    out.reserve(content.size() + 2);
    out += 'T';
    out += content;
    out += 'T';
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

// One timed piece of work: its wall time and, from getrusage, the CPU time
// of the process (all its threads) in user space and in the kernel, and its
// minor page faults. A minor fault is the first touch of a page of memory the
// process had not used yet: the cost of memory new to the process.
struct Cost
{
    qint64 wall = 0;
    qint64 user = 0;
    qint64 system = 0;
    qint64 faults = 0;

    Cost &operator+=(const Cost &other)
    {
        wall += other.wall;
        user += other.user;
        system += other.system;
        faults += other.faults;
        return *this;
    }
};

qint64 nanoseconds(const timeval &time)
{
    return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_usec) * 1000;
}

// Takes the time and the process's usage where a measurement starts.
class Meter
{
public:
    Meter()
    {
        ::getrusage(RUSAGE_SELF, &start);
        clock.start();
    }

    Cost cost() const
    {
        const qint64 wall = clock.nsecsElapsed();
        rusage now;
        ::getrusage(RUSAGE_SELF, &now);
        return { wall, nanoseconds(now.ru_utime) - nanoseconds(start.ru_utime),
                 nanoseconds(now.ru_stime) - nanoseconds(start.ru_stime),
                 qint64(now.ru_minflt - start.ru_minflt) };
    }

private:
    rusage start;
    QElapsedTimer clock;
};

Cost measured(const std::function<void()> &work)
{
    const Meter meter;
    work();
    return meter.cost();
}

// The rounds of one measurement.
struct Samples
{
    QList<Cost> rounds;

    void add(const Cost &cost) { rounds.append(cost); }
    const Cost &best() const
    {
        return *std::min_element(rounds.cbegin(), rounds.cend(),
                                 [](const Cost &a, const Cost &b) { return a.wall < b.wall; });
    }
    // The first time this process did the work, as a user's first load is.
    const Cost &first() const { return rounds.first(); }
    qint64 median() const
    {
        QList<qint64> sorted;
        for (const Cost &cost : rounds)
            sorted.append(cost.wall);
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(sorted.size() / 2);
    }
};

enum Phase {
    ReadFloor,
    DecodeFloor,
    Load,
    Tail,
    Append,
    Save,
    Check,
    OverwriteFloor,
    SaveFileFloor,
    Perl,
    Pass,
    PhaseCount
};

// Names in the record a set's process leaves for the report.
const char *const phaseKeys[PhaseCount] = {
    "read", "decode", "load", "tail", "append", "save", "check", "overwrite", "savefile", "perl", "pass",
};

struct Results
{
    Samples phases[PhaseCount];
    qsizetype loadDebug = 0, appendDebug = 0;

    Samples &operator[](Phase phase) { return phases[phase]; }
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

// Small saves beside other programs' unwritten data: the save and the
// QSaveFile floor (one synced replace per file: the file's own syncs), each
// on a quiet file system and with a gigabyte unwritten on it.
enum Condition { Quiet, Unwritten, ConditionCount };
const int unwrittenMegabytes = 1024;

struct UnwrittenResults
{
    Samples saves[ConditionCount];
    Samples floors[ConditionCount];
    QList<qint64> dirty; // bytes the kernel had unwritten as each timed step began
    int rewritten = 0; // gigabytes written out by others before a step began
};

// What the kernel has written to the page cache and not yet to disk.
qint64 dirtyBytes()
{
    for (const QByteArray &line : readFile(QStringLiteral("/proc/meminfo")).split('\n')) {
        if (line.startsWith("Dirty:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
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
        Results results;
        for (int round = 0; round < rounds; ++round)
            runRound(&results);
        return results;
    }

    qsizetype totalBytes() const { return qsizetype(set.files) * set.bytes; }

    // Each round times the save, then the floor, first on a quiet file
    // system, then each right after another process wrote the unwritten
    // gigabyte, which is deleted after each.
    UnwrittenResults runBesideUnwritten(int rounds)
    {
        create();
        UnwrittenResults results;
        for (int round = 0; round < rounds; ++round) {
            for (Condition condition : { Quiet, Unwritten }) {
                restore();
                loadAndAppend();
                ::sync();
                if (condition == Unwritten)
                    writeUnwritten(&results);
                results.saves[condition].add(measuredSave());
                if (window.isModified())
                    fail(QStringLiteral("the save did not complete"));
                check(appPaths);
                removeUnwritten();

                if (condition == Unwritten)
                    writeUnwritten(&results);
                results.floors[condition].add(measuredSaveFiles(perlPaths));
                check(perlPaths);
                removeUnwritten();
            }
        }
        return results;
    }

private:
    void create()
    {
        const QString appDir = root + QLatin1String("/window");
        const QString perlDir = root + QLatin1String("/perl");
        if (!QDir().mkpath(appDir) || !QDir().mkpath(perlDir))
            fail(QStringLiteral("cannot create %1").arg(root));
        for (auto *list : { &originals, &appended })
            list->reserve(set.files);
        appPaths.reserve(set.files);
        perlPaths.reserve(set.files);
        for (int i = 0; i < set.files; ++i) {
            const QString name = fileName(i);
            originals.append(makeContent(i, set.bytes));
            appended.append(withT(originals.last()));
            appPaths.append(appDir + QLatin1Char('/') + name);
            perlPaths.append(perlDir + QLatin1Char('/') + name);
        }
    }

    // Puts the original bytes back in both copies, outside any timing. The
    // files are then in the page cache, as after any first read.
    void restore()
    {
        for (int i = 0; i < set.files; ++i) {
            writeFile(appPaths.at(i), originals.at(i));
            writeFile(perlPaths.at(i), originals.at(i));
        }
        ::sync();
    }

    // The window first, so that nothing before it in the process has used
    // and freed the memory its first round gets.
    void runRound(Results *results)
    {
        restore();
        Cost pass = measuredLoad(results);
        pass += measuredAppend(results);
        ::sync();
        const Cost saved = measuredSave();
        (*results)[Save].add(saved);
        if (window.isModified())
            fail(QStringLiteral("the save did not complete"));
        check(appPaths);
        pass += saved;
        (*results)[Pass].add(pass);
        (*results)[Check].add(measuredCheck());
        measureFloors(results);
    }

    // The load, which makes row 0 current and shows it, and then what a
    // desktop does when the progress dialog has gone (activate the window);
    // both count in the whole pass.
    Cost measuredLoad(Results *results)
    {
        debugBytes = 0;
        Cost load = measured([&] { window.loadFiles(appPaths); });
        results->loadDebug = debugBytes;
        if (fileList->count() != set.files)
            fail(QStringLiteral("the list has %1 rows after the load").arg(fileList->count()));
        (*results)[Load].add(load);
        // Nothing activates a window again on the offscreen platform when a
        // modal dialog closes, so this does what a desktop may.
        const Cost tail = measured([&] {
            QApplication::setActiveWindow(&window);
            window.activateWindow();
            processUntil([&] { return fileList->currentRow() == 0; }, "the first row to be current");
        });
        (*results)[Tail].add(tail);
        load += tail;
        return load;
    }

    Cost measuredAppend(Results *results)
    {
        textAppend->setPlainText(QStringLiteral("T"));
        location->setCurrentIndex(2);
        debugBytes = 0;
        const Cost append = measured([&] { execute->click(); });
        results->appendDebug = debugBytes;
        if (!window.isModified())
            fail(QStringLiteral("the append changed nothing"));
        (*results)[Append].add(append);
        return append;
    }

    // The floors, after the window's phases. The perl copies still hold the
    // original bytes, written by restore() like the window's, so the read
    // floors read those.
    void measureFloors(Results *results)
    {
        qsizetype readBytes = 0;
        (*results)[ReadFloor].add(measured([&] {
            for (const QString &path : std::as_const(perlPaths)) {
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
        (*results)[DecodeFloor].add(measured([&] {
            for (const QString &path : std::as_const(perlPaths)) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                    fail(QStringLiteral("cannot read %1").arg(path));
                decoded.append(QString::fromUtf8(file.readAll()));
            }
        }));
        decoded.clear();

        ::sync();
        (*results)[OverwriteFloor].add(measured([&] {
            for (int i = 0; i < set.files; ++i) {
                QFile file(appPaths.at(i));
                if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                    || file.write(appended.at(i)) != appended.at(i).size())
                    fail(QStringLiteral("cannot write %1").arg(appPaths.at(i)));
            }
        }));

        ::sync();
        (*results)[SaveFileFloor].add(measured([&] {
            for (int i = 0; i < set.files; ++i) {
                QSaveFile file(appPaths.at(i));
                if (!file.open(QIODevice::WriteOnly)
                    || file.write(appended.at(i)) != appended.at(i).size() || !file.commit())
                    fail(QStringLiteral("cannot save %1").arg(appPaths.at(i)));
            }
        }));
        ::sync();

        (*results)[Perl].add(measuredPerl());
        check(perlPaths);
    }

    // The load and the append without timing, row 0 current as after a load.
    void loadAndAppend()
    {
        window.loadFiles(appPaths);
        if (fileList->count() != set.files)
            fail(QStringLiteral("the list has %1 rows after the load").arg(fileList->count()));
        QApplication::setActiveWindow(&window);
        window.activateWindow();
        processUntil([&] { return fileList->currentRow() == 0; }, "the first row to be current");
        textAppend->setPlainText(QStringLiteral("T"));
        location->setCurrentIndex(2);
        execute->click();
        if (!window.isModified())
            fail(QStringLiteral("the append changed nothing"));
    }

    // One QSaveFile per file, each synced before it replaces the file.
    Cost measuredSaveFiles(const QStringList &paths)
    {
        return measured([&] {
            for (int i = 0; i < set.files; ++i) {
                QSaveFile file(paths.at(i));
                if (!file.open(QIODevice::WriteOnly)
                    || file.write(appended.at(i)) != appended.at(i).size() || !file.commit())
                    fail(QStringLiteral("cannot save %1").arg(paths.at(i)));
            }
        });
    }

    QString unwrittenPath() const { return root + QLatin1String("/unwritten.bin"); }

    // Another process writes the gigabyte beside the files, as a download or
    // a build would, and ends without syncing it. Where another program's
    // sync has written most of it out already, it is written again, a few
    // times at most.
    void writeUnwritten(UnwrittenResults *results)
    {
        const qint64 enough = qint64(unwrittenMegabytes) * 1024 * 1024 * 9 / 10;
        for (int attempt = 1;; ++attempt) {
            QProcess writer;
            writer.setProgram(QStringLiteral("dd"));
            writer.setArguments({ QStringLiteral("if=/dev/zero"), QLatin1String("of=") + unwrittenPath(),
                                  QStringLiteral("bs=1M"), QStringLiteral("count=%1").arg(unwrittenMegabytes),
                                  QStringLiteral("status=none") });
            writer.setProcessChannelMode(QProcess::ForwardedChannels);
            writer.start();
            if (!writer.waitForFinished(-1) || writer.exitStatus() != QProcess::NormalExit
                || writer.exitCode() != 0)
                fail(QStringLiteral("dd could not write %1").arg(unwrittenPath()));
            const qint64 dirty = dirtyBytes();
            if (dirty >= enough || attempt == 5) {
                results->dirty.append(dirty);
                return;
            }
            ++results->rewritten;
            removeUnwritten();
        }
    }

    // Deleting drops what is still unwritten of it; the sync leaves the next
    // step a quiet file system.
    void removeUnwritten()
    {
        if (QFile::exists(unwrittenPath()) && !QFile::remove(unwrittenPath()))
            fail(QStringLiteral("cannot remove %1").arg(unwrittenPath()));
        ::sync();
    }

    // From the moment the question is answered to the moment the click on
    // Save returns: the writing, not the time the box takes to appear.
    Cost measuredSave()
    {
        std::optional<Meter> meter;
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
            meter.emplace();
            button->click();
        });
        answer.start();
        save->click();
        answer.stop();
        if (!meter)
            fail(QStringLiteral("the save asked no question"));
        return meter->cost();
    }

    // What the save does on every file to make sure it still holds what was
    // read: the same calls, on the files as the save left them, timed alone.
    Cost measuredCheck()
    {
        QStringList texts;
        for (const QByteArray &bytes : std::as_const(appended))
            texts.append(QString::fromUtf8(bytes));
        return measured([&] {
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

    Cost measuredPerl()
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
        const Cost elapsed = measured([&] {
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

// What a set's process leaves for the report, per phase: the first round,
// the best round and the median time.
struct PhaseFigures
{
    Cost first;
    Cost best;
    qint64 median = 0;
};

struct Summary
{
    PhaseFigures phases[PhaseCount];
    qsizetype loadDebug = 0, appendDebug = 0;

    const PhaseFigures &operator[](Phase phase) const { return phases[phase]; }
    qint64 best(Phase phase) const { return phases[phase].best.wall; }
    qint64 first(Phase phase) const { return phases[phase].first.wall; }
};

Summary summarize(const Results &results)
{
    Summary summary;
    for (int phase = 0; phase < PhaseCount; ++phase) {
        const Samples &samples = results.phases[phase];
        summary.phases[phase] = { samples.first(), samples.best(), samples.median() };
    }
    summary.loadDebug = results.loadDebug;
    summary.appendDebug = results.appendDebug;
    return summary;
}

// The record a set's process writes: a line a phase, its key, then wall,
// user, kernel and faults of the first round and of the best, then the median.
void writeRecord(const QString &path, const Summary &summary)
{
    QByteArray text;
    for (int phase = 0; phase < PhaseCount; ++phase) {
        const PhaseFigures &figures = summary.phases[phase];
        text += phaseKeys[phase];
        for (const Cost *cost : { &figures.first, &figures.best }) {
            for (qint64 value : { cost->wall, cost->user, cost->system, cost->faults })
                text += ' ' + QByteArray::number(value);
        }
        text += ' ' + QByteArray::number(figures.median) + '\n';
    }
    writeFile(path, text);
}

Summary readRecord(const QString &path)
{
    Summary summary;
    const QList<QByteArray> lines = readFile(path).split('\n');
    for (int phase = 0; phase < PhaseCount; ++phase) {
        const QList<QByteArray> fields = lines.value(phase).split(' ');
        if (fields.size() != 10 || fields.at(0) != phaseKeys[phase])
            fail(QStringLiteral("%1 is not a complete record").arg(path));
        PhaseFigures &figures = summary.phases[phase];
        figures.first = { fields.at(1).toLongLong(), fields.at(2).toLongLong(),
                          fields.at(3).toLongLong(), fields.at(4).toLongLong() };
        figures.best = { fields.at(5).toLongLong(), fields.at(6).toLongLong(),
                         fields.at(7).toLongLong(), fields.at(8).toLongLong() };
        figures.median = fields.at(9).toLongLong();
    }
    return summary;
}

PhaseFigures fixed(qint64 wall)
{
    Cost cost;
    cost.wall = wall;
    return { cost, cost, wall };
}

QString timeText(qint64 nanoseconds)
{
    const double s = seconds(nanoseconds);
    if (s >= 1.0)
        return QString::number(s, 'f', 2) + QLatin1String(" s");
    return QString::number(s * 1000.0, 'f', 1) + QLatin1String(" ms");
}

// Three digits, as the tables of the results file and the README give them.
QString shortTime(qint64 nanoseconds)
{
    const double s = seconds(nanoseconds);
    if (s >= 0.1)
        return QString::number(s, 'f', 2) + QLatin1String(" s");
    const double ms = s * 1000.0;
    return QString::number(ms, 'f', ms >= 10.0 ? 1 : 2) + QLatin1String(" ms");
}

QString countText(qint64 count)
{
    return QLocale(QLocale::English).toString(count);
}

void row(const char *phase, const PhaseFigures &figures, const QString &floor, const QString &ratio,
         const QString &verdict)
{
    std::printf("  %-22s %9s %9s %9s  %-20s %7s  %s\n", phase, qPrintable(timeText(figures.best.wall)),
                qPrintable(timeText(figures.median)), qPrintable(timeText(figures.first.wall)),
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

void reportTimes(const DataSet &set, const Summary &r)
{
    std::printf("  %-22s %9s %9s %9s  %-20s %7s  %s\n", "phase", "best", "median", "first",
                "floor (best)", "ratio", "target (best)");
    const double load = double(r.best(Load));
    row("read floor (readAll)", r[ReadFloor], QString(), QString(), QString());
    row("  readAll + fromUtf8", r[DecodeFloor], QString(), QString(), QLatin1String("(for reference)"));
    const double loadRatio = load / double(r.best(ReadFloor));
    row("load", r[Load], QLatin1String("read ") + timeText(r.best(ReadFloor)), ratioText(loadRatio),
        verdict(loadRatio <= 3.0, "<= 3x read floor"));
    row("  then row 0 current", r[Tail], QString(), QString(), QString());
    std::printf("  %-22s %7.1f us/file\n", "  load per file", load / 1e3 / set.files);
    const bool many = set.files >= 10000;
    row("append", r[Append], QString(), QString(),
        many ? verdict(r.best(Append) < 200000000, "< 0.2 s") : QString());
    const double saveRatio = double(r.best(Save)) / double(r.best(SaveFileFloor));
    row("save", r[Save], QLatin1String("QSaveFile ") + timeText(r.best(SaveFileFloor)),
        ratioText(saveRatio),
        many ? verdict(saveRatio <= 0.4, "<= 0.4x QSaveFile floor")
             : verdict(saveRatio <= 1.2, "<= 1.2x QSaveFile floor"));
    row("  before: save", fixed(set.earlierSave), QString(),
        ratioText(double(r.best(Save)) / double(set.earlierSave)),
        verdict(r.best(Save) <= set.earlierSave, "no slower"));
    const double checkShare = double(r.best(Check)) / double(r.best(Save));
    row("  of it: change check", r[Check], QLatin1String("save ") + timeText(r.best(Save)),
        QString::number(checkShare * 100.0, 'f', 1) + QLatin1Char('%'),
        verdict(checkShare <= 0.1, "<= 10% of the save"));
    row("plain overwrite floor", r[OverwriteFloor], QString(), QString(), QString());
    row("QSaveFile floor", r[SaveFileFloor], QString(), QString(), QString());
    row("perl -0777 -pi", r[Perl], QString(), QString(), QString());
    const double passRatio = double(r.best(Pass)) / double(r.best(Perl));
    row("whole pass", r[Pass], QLatin1String("perl ") + timeText(r.best(Perl)), ratioText(passRatio),
        many ? verdict(passRatio <= 1.0, "<= 1.0x perl") : QString());
    row("  before: whole pass", fixed(set.earlierPass), QString(),
        ratioText(double(r.best(Pass)) / double(set.earlierPass)),
        verdict(r.best(Pass) <= set.earlierPass, "no slower"));
    std::printf("  (the floors run after the window's phases: their first round is not a first use)\n");
}

void costRow(const char *phase, const PhaseFigures &figures)
{
    const Cost &f = figures.first;
    const Cost &b = figures.best;
    std::printf("  %-22s %9s %9s %9s %8s | %9s %9s %9s %8s\n", phase, qPrintable(timeText(f.wall)),
                qPrintable(timeText(f.system)), qPrintable(timeText(f.user)),
                qPrintable(countText(f.faults)), qPrintable(timeText(b.wall)),
                qPrintable(timeText(b.system)), qPrintable(timeText(b.user)),
                qPrintable(countText(b.faults)));
}

// Where the first round's time goes: CPU time in the kernel and minor page
// faults, first round against best.
void reportCosts(const Summary &r)
{
    std::printf("\n  %-22s %9s %9s %9s %8s | %9s %9s %9s %8s\n", "first round | best", "wall",
                "kernel", "user", "faults", "wall", "kernel", "user", "faults");
    costRow("load", r[Load]);
    costRow("  then row 0 current", r[Tail]);
    costRow("append", r[Append]);
    costRow("save", r[Save]);
    costRow("whole pass", r[Pass]);
    costRow("readAll + fromUtf8", r[DecodeFloor]);
}

void report(const DataSet &set, const Summary &r, int rounds)
{
    std::printf("\nSet %c: %d files of %lld bytes, %d rounds\n", set.name, set.files,
                static_cast<long long>(set.bytes), rounds);
    reportTimes(set, r);
    reportCosts(r);
    if (r.loadDebug || r.appendDebug)
        std::printf("  debug output dropped: load %lld chars, append %lld chars (one round)\n",
                    static_cast<long long>(r.loadDebug), static_cast<long long>(r.appendDebug));
    std::fflush(stdout);
}

// ---------------------------------------------------------------- tables for the results file

struct SetRun
{
    DataSet set;
    Summary summary;
};

// A phase's target in the results file, checked for the first round and for
// the best: met when the round takes at most the limit.
struct Goal
{
    QString text;
    qint64 firstLimit = -1;
    qint64 bestLimit = -1;
};

Goal goalFor(const DataSet &set, Phase phase, const Summary &r)
{
    const bool many = set.files >= 10000;
    auto both = [](const QString &text, qint64 limit) { return Goal{ text, limit, limit }; };
    auto noSlower = [&](qint64 earlier) {
        return both(QLatin1String("no slower than ") + shortTime(earlier), earlier);
    };
    switch (phase) {
    case Load:
        return both(QStringLiteral("<= 3x"), 3 * r.best(ReadFloor));
    case Append:
        return many ? both(QStringLiteral("< 0.2 s"), 200000000 - 1) : Goal();
    case Save:
        return many ? both(QStringLiteral("<= 0.4x"), qint64(0.4 * double(r.best(SaveFileFloor))))
                    : noSlower(set.earlierSave);
    case Check:
        return { QStringLiteral("<= 10% of the save"), r.first(Save) / 10, r.best(Save) / 10 };
    case Pass:
        return many ? both(QStringLiteral("<= 1.0x"), r.best(Perl)) : noSlower(set.earlierPass);
    default:
        return Goal();
    }
}

QString metText(const Goal &goal, const PhaseFigures &figures)
{
    if (goal.text.isEmpty())
        return QString();
    const bool first = figures.first.wall <= goal.firstLimit;
    const bool best = figures.best.wall <= goal.bestLimit;
    if (first == best)
        return QLatin1String(best ? "yes" : "no");
    return QLatin1String(best ? "best only" : "first only");
}

QString floorText(Phase phase, const Summary &r)
{
    switch (phase) {
    case Load:
        return QLatin1String("readAll ") + shortTime(r.best(ReadFloor));
    case Save:
        return QLatin1String("QSaveFile ") + shortTime(r.best(SaveFileFloor));
    case Pass:
        return QLatin1String("perl ") + shortTime(r.best(Perl));
    default:
        return QString();
    }
}

QString ratiosText(Phase phase, const Summary &r)
{
    const Phase floors[PhaseCount] = { PhaseCount, PhaseCount, ReadFloor, PhaseCount, PhaseCount,
                                       SaveFileFloor, Save, PhaseCount, PhaseCount, PhaseCount, Perl };
    const Phase floor = floors[phase];
    if (floor == PhaseCount)
        return QString();
    if (phase == Check) {
        auto share = [](qint64 part, qint64 whole) {
            return QString::number(100.0 * double(part) / double(whole), 'f', 1) + QLatin1Char('%');
        };
        return share(r.first(Check), r.first(Save)) + QLatin1String(" / ")
            + share(r.best(Check), r.best(Save)) + QLatin1String(" of the save");
    }
    const double base = double(r.best(floor));
    return ratioText(double(r.first(phase)) / base) + QLatin1String(" / ")
        + ratioText(double(r.best(phase)) / base);
}

const char *phaseTitle(Phase phase)
{
    switch (phase) {
    case Load:
        return "load";
    case Append:
        return "append";
    case Save:
        return "save";
    case Check:
        return "change check";
    case Pass:
        return "whole pass";
    default:
        return "";
    }
}

void printTimesTable(const QList<SetRun> &runs, int rounds)
{
    std::printf("| Set | Phase | First round | Best of %d | Floor (best) | Ratio first / best "
                "| Target | Met |\n| --- | --- | ---: | ---: | --- | ---: | --- | --- |\n",
                rounds);
    for (const SetRun &run : runs) {
        const Summary &r = run.summary;
        for (Phase phase : { Load, Append, Save, Check, Pass }) {
            const Goal goal = goalFor(run.set, phase, r);
            std::printf("| %c | %s | %s | %s | %s | %s | %s | %s |\n", run.set.name, phaseTitle(phase),
                        qPrintable(shortTime(r.first(phase))), qPrintable(shortTime(r.best(phase))),
                        qPrintable(floorText(phase, r)), qPrintable(ratiosText(phase, r)),
                        qPrintable(goal.text), qPrintable(metText(goal, r[phase])));
        }
    }
}

QString costCells(const Cost &cost)
{
    return shortTime(cost.wall) + QLatin1String(" | ") + shortTime(cost.system) + QLatin1String(" | ")
        + shortTime(cost.user) + QLatin1String(" | ") + countText(cost.faults);
}

void printCostsTable(const QList<SetRun> &runs)
{
    std::printf("| Set | Phase | First: time | kernel CPU | user CPU | minor faults "
                "| Best: time | kernel CPU | user CPU | minor faults |\n"
                "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
    for (const SetRun &run : runs) {
        for (Phase phase : { Load, Append, Save, Pass }) {
            const PhaseFigures &figures = run.summary[phase];
            std::printf("| %c | %s | %s | %s |\n", run.set.name, phaseTitle(phase),
                        qPrintable(costCells(figures.first)), qPrintable(costCells(figures.best)));
        }
    }
}

QString filesText(const DataSet &set)
{
    const bool large = set.bytes >= 1024 * 1024;
    const qsizetype size = large ? set.bytes / (1024 * 1024) : set.bytes / 1024;
    return countText(set.files) + QLatin1String(" x ") + QString::number(size)
        + QLatin1String(large ? " MB" : " KB");
}

// "first / best", and the best against its floor where there is one.
QString readmeCell(Phase phase, Phase floor, const Summary &r)
{
    QString cell = shortTime(r.first(phase)) + QLatin1String(" / ") + shortTime(r.best(phase));
    if (floor != PhaseCount)
        cell += QLatin1String(" (") + QString::number(double(r.best(phase)) / double(r.best(floor)), 'f', 2)
            + QLatin1String("x)");
    return cell;
}

void printReadmeTable(const QList<SetRun> &runs)
{
    std::printf("| Files | Load, first / best (vs `readAll`) | Append, first / best "
                "| Save, first / best (vs one `QSaveFile` per file) "
                "| Whole pass, first / best (vs `perl -0777 -pi`) |\n|---|---|---|---|---|\n");
    for (const SetRun &run : runs) {
        const Summary &r = run.summary;
        std::printf("| %s | %s | %s | %s | %s |\n", qPrintable(filesText(run.set)),
                    qPrintable(readmeCell(Load, ReadFloor, r)), qPrintable(readmeCell(Append, PhaseCount, r)),
                    qPrintable(readmeCell(Save, SaveFileFloor, r)), qPrintable(readmeCell(Pass, Perl, r)));
    }
}

void printLoadGrowth(const QList<SetRun> &runs)
{
    const auto a = std::find_if(runs.cbegin(), runs.cend(), [](const SetRun &run) { return run.set.name == 'A'; });
    const auto b = std::find_if(runs.cbegin(), runs.cend(), [](const SetRun &run) { return run.set.name == 'B'; });
    if (a == runs.cend() || b == runs.cend())
        return;
    const double perFileA = double(a->summary.best(Load)) / a->set.files;
    const double perFileB = double(b->summary.best(Load)) / b->set.files;
    const double growth = perFileB / perFileA;
    std::printf("\nLoad per file, 10,000 against 1,000 files (best): %.1f us / %.1f us = %.2fx  %s\n",
                perFileB / 1e3, perFileA / 1e3, growth, qPrintable(verdict(growth <= 1.5, "<= 1.5x")));
}

void printTables(const QList<SetRun> &runs, int rounds)
{
    std::printf("\nFor bench/RESULTS.md, times (ratios against the floors' best rounds):\n\n");
    printTimesTable(runs, rounds);
    std::printf("\nFor bench/RESULTS.md, where the time goes (the process's CPU time and minor "
                "page faults):\n\n");
    printCostsTable(runs);
    std::printf("\nFor the README:\n\n");
    printReadmeTable(runs);
    printLoadGrowth(runs);
}

// ---------------------------------------------------------------- the two kinds of process

struct Options
{
    int rounds = 3;
    QList<DataSet> sets;
    QString record; // set: run the one set here and leave its figures in this file
    bool unwritten = false; // run only the small saves beside unwritten data
};

Options parse(int argc, char *argv[])
{
    const char *const usage = "usage: bench_documents [--reps N] [A] [B] [C]\n"
                              "       bench_documents [--reps N] --unwritten";
    Options options;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("--reps") && i + 1 < argc) {
            options.rounds = QString::fromLocal8Bit(argv[++i]).toInt();
            if (options.rounds < 1)
                fail(QStringLiteral("--reps needs a positive count"));
            continue;
        }
        if (argument == QLatin1String("--unwritten")) {
            options.unwritten = true;
            continue;
        }
        if (argument == QLatin1String("--record") && i + 1 < argc) {
            options.record = QString::fromLocal8Bit(argv[++i]);
            continue;
        }
        const auto found = std::find_if(std::begin(dataSets), std::end(dataSets), [&](const DataSet &set) {
            return argument.compare(QChar::fromLatin1(set.name), Qt::CaseInsensitive) == 0;
        });
        if (found == std::end(dataSets))
            fail(QLatin1String(usage));
        options.sets.append(*found);
    }
    if (options.unwritten && (!options.sets.isEmpty() || !options.record.isEmpty()))
        fail(QLatin1String(usage));
    if (options.sets.isEmpty() && !options.unwritten)
        options.sets = { dataSets[0], dataSets[1], dataSets[2] };
    if (!options.record.isEmpty() && options.sets.size() != 1)
        fail(QStringLiteral("--record takes one set"));
    return options;
}

// Runs each set in a fresh process of this program, so that each set's first
// round is that process's first use of the window, then prints the tables.
int runEachSet(int argc, char *argv[], const Options &options)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir records;
    if (!records.isValid())
        fail(QStringLiteral("cannot create a folder for the records"));
    QList<SetRun> runs;
    for (const DataSet &set : options.sets) {
        const QString name(QChar::fromLatin1(set.name));
        const QString record = records.filePath(name);
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({ QStringLiteral("--reps"), QString::number(options.rounds),
                             QStringLiteral("--record"), record, name });
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        std::fflush(stdout);
        child.start();
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit
            || child.exitCode() != 0)
            fail(QStringLiteral("the run of set %1 failed").arg(name));
        runs.append({ set, readRecord(record) });
    }
    printTables(runs, options.rounds);
    return 0;
}

// The window made and shown as at a user's start, over a fresh data folder,
// its settings kept apart from the user's own.
int runWithWindow(int argc, char *argv[], const std::function<void(MainWindow &, const QString &)> &work)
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

    QTemporaryDir dataDir(QDir::tempPath() + QLatin1String("/bench_documents-XXXXXX"));
    if (!dataDir.isValid())
        fail(QStringLiteral("cannot create a data folder"));

    MainWindow window;
    window.show();
    processUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); },
                 "the window to be shown");
    work(window, dataDir.path());
    return 0;
}

// One set in this process: the set's first load is the first load this
// window does.
int runOneSet(int argc, char *argv[], const Options &options)
{
    return runWithWindow(argc, argv, [&](MainWindow &window, const QString &dataDir) {
        const DataSet &set = options.sets.first();
        std::printf("bench_documents: set %c in process %lld, platform %s, data in %s, warm page cache\n",
                    set.name, static_cast<long long>(QCoreApplication::applicationPid()),
                    qPrintable(QGuiApplication::platformName()), qPrintable(dataDir));
        Bench bench(window, dataDir + QLatin1Char('/') + QLatin1Char(set.name), set);
        const Summary summary = summarize(bench.run(options.rounds));
        report(set, summary, options.rounds);
        writeRecord(options.record, summary);
    });
}

QString bestAndMedian(const Samples &samples)
{
    return shortTime(samples.best().wall) + QLatin1String(" / ") + shortTime(samples.median());
}

// Small saves, each beside the same save with a gigabyte of another
// process's data unwritten on the file system.
int runBesideUnwritten(int argc, char *argv[], const Options &options)
{
    return runWithWindow(argc, argv, [&](MainWindow &window, const QString &dataDir) {
        std::printf("bench_documents: small saves beside %d MB unwritten, platform %s, data in %s, "
                    "%d rounds\n\n",
                    unwrittenMegabytes, qPrintable(QGuiApplication::platformName()), qPrintable(dataDir),
                    options.rounds);
        std::printf("| Files | Save, quiet | Save, %d MB unwritten | QSaveFile per file, quiet "
                    "| QSaveFile per file, %d MB unwritten | Unwritten as timed, median (least) |\n"
                    "| --- | ---: | ---: | ---: | ---: | ---: |\n",
                    unwrittenMegabytes, unwrittenMegabytes);
        int rewritten = 0;
        for (int files : { 2, 10 }) {
            const DataSet set{ 'U', files, 4096, 0, 0 };
            Bench bench(window, dataDir + QLatin1String("/U") + QString::number(files), set);
            const UnwrittenResults r = bench.runBesideUnwritten(options.rounds);
            QList<qint64> dirty = r.dirty;
            std::sort(dirty.begin(), dirty.end());
            std::printf("| %s | %s | %s | %s | %s | %lld MB (%lld MB) |\n", qPrintable(filesText(set)),
                        qPrintable(bestAndMedian(r.saves[Quiet])), qPrintable(bestAndMedian(r.saves[Unwritten])),
                        qPrintable(bestAndMedian(r.floors[Quiet])), qPrintable(bestAndMedian(r.floors[Unwritten])),
                        static_cast<long long>(dirty.at(dirty.size() / 2) >> 20),
                        static_cast<long long>(dirty.first() >> 20));
            std::fflush(stdout);
            rewritten += r.rewritten;
        }
        std::printf("\nEach time: best / median of %d rounds. Unwritten: Dirty in /proc/meminfo as each "
                    "timed step began. Gigabytes written again since another program's sync had "
                    "written most of one out before its step: %d.\n",
                    options.rounds, rewritten);
    });
}

} // namespace

int main(int argc, char *argv[])
{
    const Options options = parse(argc, argv);
    if (options.unwritten)
        return runBesideUnwritten(argc, argv, options);
    if (options.record.isEmpty())
        return runEachSet(argc, argv, options);
    return runOneSet(argc, argv, options);
}
