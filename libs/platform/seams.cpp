#include "platform/seams.h"

namespace platform {

Seams seams;

}  // namespace platform
