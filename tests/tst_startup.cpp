// Runs the program's entry point as it is, with a check queued for when its
// event loop starts.
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

// Renaming main while the program's source is included turns its entry point into the plain
// function ulvenorMain, so this file can supply its own main and call the real one unchanged.
#define main ulvenorMain
#include "../app/main.cpp"
#undef main

#include "mainwindow.h"

namespace {

bool windowWasShown = false;

void queueCheck()
{
    // The zero-delay timer fires only once the event loop started by ulvenorMain is running, so
    // the window has already been built and shown by then.
    QTimer::singleShot(0, []() {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *window = qobject_cast<MainWindow *>(widget);
            if (!window)
                continue;
            windowWasShown = window->isVisible();
            // Triggering the quit action is meant to end the loop normally, which the check below
            // needs as a result of 0.
            window->findChild<QAction *>(QStringLiteral("actionQuit"))->trigger();
            return;
        }
        // Exit code 99 marks that no MainWindow existed, so the test fails.
        QCoreApplication::exit(99);
    });
}

} // namespace

// The startup function runs as soon as the application object is constructed inside ulvenorMain,
// before its event loop starts.
Q_COREAPP_STARTUP_FUNCTION(queueCheck)

int main(int argc, char *argv[])
{
    // Set before ulvenorMain creates the application, so no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int result = ulvenorMain(argc, argv);
    const bool passed = result == 0 && windowWasShown;
    std::printf("%s: entry point shows the window and returns the loop's result (%d)\n",
                passed ? "PASS" : "FAIL", result);
    std::printf("Totals: %d passed, %d failed\n", passed ? 1 : 0, passed ? 0 : 1);
    return passed ? EXIT_SUCCESS : EXIT_FAILURE;
}
