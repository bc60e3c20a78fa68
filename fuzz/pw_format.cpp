// Fuzz target: any bytes as a PipeWire format parameter, as a node offers
// it (EnumFormat) and as the one agreed (Format); whatever is accepted is
// within the size bounds (each side, and the area), and choosing among the
// offers and sizing a converter for the agreed format stays within them too.
#include "platform/capture/pipewire/pw_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/capture/frame_convert.h"

using namespace platform::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly this length: nothing after it to read.
    std::vector<uint8_t> pod(data, data + size);
    PwOffer offer;
    if (offerFromPod(pod.data(), pod.size(), &offer)) {
        // A range's ends are each within the sides' bound; a listed size
        // within every bound.
        for (const FrameSize& s : offer.sizes)
            if (s.w < 1 || s.h < 1 || s.w > kMaxFrameSide || s.h > kMaxFrameSide ||
                (!offer.range && !frameSizeTaken(s.w, s.h)))
                abort();
        PwChoice choice;
        for (FrameSize want : {FrameSize{64, 48}, FrameSize{kMaxFrameSide, kMaxFrameSide}})
            if (chooseOffer({offer}, want, &choice) &&
                !frameSizeTaken(choice.size.w, choice.size.h))
                abort();
    }
    PwFormat format;
    if (formatFromPod(pod.data(), pod.size(), &format)) {
        FrameConverter conv;
        if (!conv.configure(format.desc))
            abort();  // an accepted format is one the converter reads
        if (frameIntervalMs(format.rateNum, format.rateDen) < 0)
            abort();
    }
    return 0;
}
