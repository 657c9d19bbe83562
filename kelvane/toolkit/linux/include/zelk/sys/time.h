#ifndef ZELK_SYS_TIME_H
#define ZELK_SYS_TIME_H

#include <time.h>

namespace QUV {

typedef time_t sys_time_t;  // calendar time in whole seconds

inline sys_time_t sys_time() {
    return time(nullptr);
}

}  // namespace QUV

#endif
