#include "platform/capture/camera_names.h"

#include <algorithm>
#include <set>

#include "platform/capture/utf8.h"
#include "platform/desktop/utf8.h"
#include "platform/preferences/preferences.h"
#include "platform/services/handles.h"

namespace platform::capture {

const char* const kSettingsKeyPrefix = "ofVideoSettings-";

namespace {

// How many numbers a twin's name is looked for among: far above the
// cameras of one model anyone plugs in.
constexpr int kMostTwins = 99;

std::string withoutLeadingBlanks(const std::string& name) {
    const size_t first = name.find_first_not_of(' ');
    return first == std::string::npos ? "" : name.substr(first);
}

// The n-th name of a camera called `base` (already cut): "X", "X #2" ...
std::string numbered(const std::string& base, int n) {
    if (n == 1)
        return base;
    const std::string suffix = " #" + std::to_string(n);
    return utf8::prefix(base, kCameraNameBytes - suffix.size()) + suffix;
}

}  // namespace

std::string cameraIdentity(const std::string& busInfo, const std::string& other) {
    const std::string& id = busInfo.empty() ? other : busInfo;
    return id.substr(0, std::min(id.size(), kMaxCameraBytes));
}

std::vector<std::string> stableCameraNames(const std::vector<NamedCamera>& cameras,
                                           const std::map<std::string, std::string>& owners) {
    const size_t n = cameras.size();
    std::vector<std::string> base(n), out(n);
    for (size_t i = 0; i < n; ++i)
        base[i] = deviceText(withoutLeadingBlanks(cameras[i].name), kCameraNameBytes);
    std::set<std::string> taken;
    // Whether `name` may go to the camera with `identity`: no camera has it
    // and no record of another camera holds it.
    auto free = [&](const std::string& name, const std::string& identity) {
        if (taken.count(name))
            return false;
        const auto owner = owners.find(name);
        return owner == owners.end() || owner->second.empty() || owner->second == identity;
    };

    // First, cameras whose records know them.
    for (size_t i = 0; i < n; ++i) {
        const std::string& id = cameras[i].identity;
        if (id.empty())
            continue;
        for (int k = 1; k <= kMostTwins; ++k) {
            const std::string name = numbered(base[i], k);
            const auto owner = owners.find(name);
            if (owner != owners.end() && owner->second == id && !taken.count(name)) {
                out[i] = name;
                taken.insert(name);
                break;
            }
        }
    }

    // Then the others, in list order, except that cameras of one name take
    // the places they share in the order of their identities.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::map<std::string, std::vector<size_t>> places;  // by name, of cameras still unnamed
    for (size_t i = 0; i < n; ++i)
        if (out[i].empty())
            places[base[i]].push_back(i);
    for (const auto& entry : places) {
        const std::vector<size_t>& at = entry.second;
        std::vector<size_t> sorted = at;
        std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
            return cameras[a].identity < cameras[b].identity;
        });
        for (size_t k = 0; k < at.size(); ++k) order[at[k]] = sorted[k];
    }
    for (size_t place = 0; place < n; ++place) {
        const size_t i = order[place];
        if (!out[i].empty())
            continue;
        const std::string& id = cameras[i].identity;
        std::string name;
        for (int k = 1; name.empty(); ++k) {
            const std::string candidate = numbered(base[i], k);
            // Past every number a record may hold, any name no camera has.
            if (free(candidate, id) || (k > kMostTwins && !taken.count(candidate)))
                name = candidate;
        }
        out[i] = name;
        taken.insert(name);
    }
    return out;
}

std::map<std::string, std::string> storedRecordOwners() {
    std::map<std::string, std::string> owners;
    const size_t prefix = std::char_traits<char>::length(kSettingsKeyPrefix);
    for (const auto& [key, bytes] : prefs::copyAppValues(kSettingsKeyPrefix)) {
        UserDataRecord record;
        if (decodeSettings(bytes.data(), bytes.size(), &record))
            owners[key.substr(prefix)] = record.camera;
    }
    return owners;
}

std::vector<std::string> storedCameraNames(const std::vector<NamedCamera>& cameras) {
    return stableCameraNames(
        cameras, cameras.empty() ? std::map<std::string, std::string>() : storedRecordOwners());
}

}  // namespace platform::capture
