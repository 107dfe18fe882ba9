/*
 * Forks the test process, runs the work in the child and sends its result back through a pipe. The
 * parent keeps the read end, then reads until end of file and reaps the child to learn how it
 * ended. If pipe or fork fails, pid stays -1 and started() is false. Every later call then does
 * nothing. wait() must come before the status accessors, which report nothing until the child is
 * reaped. The destructor kills and reaps a child still running.
 */
#include "forkedchild.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

ForkedChild::ForkedChild(const std::function<QByteArray()> &work)
{
    // ends[0] is the read end, ends[1] the write end.
    int ends[2];
    if (::pipe(ends) != 0)
        return;
    // What is buffered now would otherwise be printed by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        const QByteArray out = work();
        const char *data = out.constData();
        qsizetype left = out.size();
        while (left > 0) {
            const ssize_t put = ::write(ends[1], data, size_t(left));
            if (put < 0 && errno == EINTR)
                continue;
            // A failed write ends the child with status 3, which exitedNormally reports as
            // failure.
            if (put <= 0)
                ::_exit(3);
            data += put;
            left -= put;
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    if (pid < 0)
        ::close(ends[0]);
    else
        readEnd = ends[0];
}

ForkedChild::~ForkedChild()
{
    // A child never waited for is killed, then wait() drains the pipe and reaps it.
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        wait();
    }
    if (readEnd >= 0)
        ::close(readEnd);
}

void ForkedChild::kill(int signal)
{
    if (pid > 0 && !reaped)
        ::kill(pid, signal);
}

void ForkedChild::wait()
{
    if (pid <= 0 || reaped)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(readEnd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is end of file: every write end is closed, normally because the child has exited.
        if (got <= 0)
            break;
        handedBack.append(buffer, got);
    }
    // Reading to end of file comes first, so a child blocked writing a large result is drained
    // before the parent blocks in waitpid.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
}

bool ForkedChild::exitedNormally() const
{
    return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int ForkedChild::killedBy() const
{
    // Zero both when not reaped and when the child exited by itself.
    return reaped && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

QByteArray ForkedChild::ending() const
{
    if (!reaped)
        return "not started or not waited for";
    if (WIFSIGNALED(status))
        return QByteArray("killed by signal ") + QByteArray::number(WTERMSIG(status)) + " ("
            + strsignal(WTERMSIG(status)) + ")";
    return "exited with " + QByteArray::number(WEXITSTATUS(status)) + ", handed back: " + handedBack;
}
