#include "descriptorlimit.h"

#include <QtGlobal>

#include <dirent.h>

namespace {

// Descriptors kept free for what is opened besides the files held: up to
// 64, but no more than a quarter of the limit, so that a low limit still
// leaves batches of many files.
constexpr rlim_t Reserved = 64;

rlim_t reservedUnder(rlim_t limit)
{
    return qMin(Reserved, limit / 4);
}

rlim_t openDescriptors()
{
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return Reserved;
    rlim_t count = 0;
    while (::readdir(folder))
        ++count;
    ::closedir(folder);
    return count;
}

} // namespace

DescriptorLimit::DescriptorLimit(int wanted) : available(wanted)
{
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0 || saved.rlim_cur == RLIM_INFINITY)
        return;
    const rlim_t open = openDescriptors();
    struct rlimit limit = saved;
    const rlim_t needed = open + Reserved + rlim_t(wanted);
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = saved.rlim_max == RLIM_INFINITY ? needed : qMin(needed, saved.rlim_max);
        raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        if (!raised)
            limit = saved;
    }
    const rlim_t taken = open + reservedUnder(limit.rlim_cur);
    available = limit.rlim_cur > taken ? int(qMin(limit.rlim_cur - taken, rlim_t(wanted))) : 1;
}

DescriptorLimit::~DescriptorLimit()
{
    if (raised)
        ::setrlimit(RLIMIT_NOFILE, &saved);
}
