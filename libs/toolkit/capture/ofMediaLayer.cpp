#include "glyphcam/capture/ofMediaLayer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/services/media.h"

namespace {
bool bQuicktimeInitialized = false;  // the media layer is started
}

void initializeQuicktime() {
    if (bQuicktimeInitialized)
        return;
    const int32_t err = platform::media::enter();
    if (static_cast<int16_t>(err & 0xffff) != 0) {
        printf("----------------------------------------------------- \n");
        printf("sorry, there is a problem with quicktime starting up  \nplease check!");
        exit(0);
    }
    bQuicktimeInitialized = true;
}

void closeQuicktime() {
    if (!bQuicktimeInitialized)
        return;
    platform::media::exit();
    bQuicktimeInitialized = false;
}
