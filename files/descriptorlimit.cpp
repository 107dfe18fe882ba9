#include "descriptorlimit.h"

#include <QtGlobal>

#include <dirent.h>

namespace {

// Descriptors kept free for what is opened besides the files held.
constexpr rlim_t Reserved = 64;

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
    const rlim_t taken = openDescriptors() + Reserved;
    struct rlimit limit = saved;
    const rlim_t needed = taken + rlim_t(wanted);
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = saved.rlim_max == RLIM_INFINITY ? needed : qMin(needed, saved.rlim_max);
        raised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        if (!raised)
            limit = saved;
    }
    available = limit.rlim_cur > taken ? int(qMin(limit.rlim_cur - taken, rlim_t(wanted))) : 1;
}

DescriptorLimit::~DescriptorLimit()
{
    if (raised)
        ::setrlimit(RLIMIT_NOFILE, &saved);
}
