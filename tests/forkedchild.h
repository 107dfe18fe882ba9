#ifndef FORKEDCHILD_H
#define FORKEDCHILD_H

#include <QByteArray>

#include <functional>
#include <sys/types.h>

// Runs work in a forked copy of the test program, for what the test program
// itself must not go through: being killed by a signal, running as another
// user, a file size limit. The child hands back what the work returns and
// ends without running the test program's exit handlers.
class ForkedChild
{
public:
    explicit ForkedChild(const std::function<QByteArray()> &work);
    // Kills and reaps a child still running, so none outlives its test.
    ~ForkedChild();
    ForkedChild(const ForkedChild &) = delete;
    ForkedChild &operator=(const ForkedChild &) = delete;

    bool started() const { return pid > 0; }
    void kill(int signal);
    // Waits for the child's end and collects what it handed back.
    void wait();

    // Once waited for: how the child ended.
    bool exitedNormally() const;
    int killedBy() const;
    QByteArray output() const { return handedBack; }
    // How it ended, in words, for a failing check.
    QByteArray ending() const;

private:
    pid_t pid = -1;
    int readEnd = -1;
    int status = 0;
    bool reaped = false;
    QByteArray handedBack;
};

#endif // FORKEDCHILD_H
