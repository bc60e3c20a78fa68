#include "platform/services/media.h"

#include "platform/seams.h"

namespace platform::media {

int32_t enter() {
    auto hook = seams.mediaEnter.load();
    return hook ? hook() : 0;
}

void exit() {
    if (auto hook = seams.mediaExit.load())
        hook();
}

}  // namespace platform::media
