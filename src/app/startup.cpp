#include "app/startup.h"

#include "common/log.h"

namespace mp::app {

int run(int, char**) {
    log::SetupLog("info");
    return 0;
}

}  // namespace mp::app
