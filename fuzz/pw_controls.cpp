// Fuzz target: any bytes as a control a PipeWire camera node lists (a
// PropInfo parameter). Whatever is accepted is a control the settings view
// and the prompt can show as it is: its name and every menu label text
// without controls, within their bounds, at most kMaxMenuEntries entries, a
// range whose minimum is not above its maximum, a step of at least 1 and
// its default within the range; the settings view's row made from it stays
// within the same bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/capture/pipewire/pw_format.h"
#include "platform/capture/settings_model.h"
#include "platform/desktop/utf8.h"

using namespace platform::capture;

namespace {

// Text without controls, cut between characters, at most `most` bytes.
bool shownAsItIs(const std::string& text, size_t most) {
    if (text.size() > most)
        return false;
    for (size_t at = 0; at < text.size();) {
        uint32_t c = 0;
        const size_t len = platform::utf8::charAt(text, at, &c);
        if (len == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return false;
        at += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly this length: nothing after it to read.
    std::vector<uint8_t> pod(data, data + size);
    ControlInfo c;
    if (!controlFromPod(pod.data(), pod.size(), &c))
        return 0;
    if (!shownAsItIs(c.name, kMaxControlName) || c.name.empty())
        abort();
    for (const auto& [value, label] : c.menu)
        if (!shownAsItIs(label, kMaxControlName) || value < c.minimum || value > c.maximum)
            abort();
    if (c.menu.size() > kMaxMenuEntries || c.minimum > c.maximum || c.step < 1 ||
        c.defaultValue < c.minimum || c.defaultValue > c.maximum || c.value != c.defaultValue)
        abort();
    const SettingsRow row = rowFor(c);
    if (row.name != c.name || row.entries.size() > kMaxMenuEntries || row.step < 1)
        abort();
    return 0;
}
