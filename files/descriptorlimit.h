#ifndef DESCRIPTORLIMIT_H
#define DESCRIPTORLIMIT_H

#include <sys/resource.h>

// A save keeps a batch of new files open. For as long as this object lives
// the process's limit on open descriptors is raised toward its ceiling, and
// it tells how many files may be held open under it.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(int wanted);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;

    // How many files may be held open, at least one and at most as wanted,
    // with some descriptors kept free for everything else.
    int files() const { return available; }

private:
    struct rlimit saved {};
    bool raised = false;
    int available;
};

#endif // DESCRIPTORLIMIT_H
