/*
 * Gives the shared hooks their single definition.
 */
#include "platform/capture/seams.h"

namespace platform::capture {

// Constant-initialized to nulls, so even static constructors may read it.
CaptureSeams captureSeams;

}  // namespace platform::capture
