/*
 * Counts the entries of /proc/self/task other than dot names, giving 0 if that directory cannot be
 * opened.
 */
#include "support/threads.h"

#include <dirent.h>

namespace mp::test {

int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace mp::test
