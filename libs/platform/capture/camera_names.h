#pragma once
// The names cameras are listed, chosen and kept under.
//
// A camera's settings are kept under its name, so a name must stay with one
// physical camera: two identical cameras (one model, one name) keep records
// of their own whichever is plugged, alone or together, and whichever way it
// is reached. What tells such twins apart is the camera's identity (its USB
// port, see cameraIdentity), which a record keeps beside the controls.
//
// Names are given in this order: a camera whose identity a stored record
// has takes that record's name; the others take, in the order of their
// identities (not of their nodes, which change as cameras come and go), the
// first of "X", "X #2", "X #3" ... that no camera present has and no record
// of another camera holds. A record stored before identities were kept
// holds its name for whichever camera comes first, so a single camera keeps
// the name, and the key, it always had.
#include <map>
#include <string>
#include <vector>

namespace platform::capture {

struct NamedCamera {
    std::string name;      // as its driver or media server names it
    std::string identity;  // cameraIdentity(); empty where nothing identifies it
};

// The prefix of the preferences keys settings records are kept under; the
// camera's name follows it.
extern const char* const kSettingsKeyPrefix;

// What identifies a physical camera on every route: its bus (QUERYCAP's
// bus_info, which PipeWire's Video4Linux nodes pass on), else `other` (a
// udev link's path, a PipeWire node.name), cut to what a record keeps.
std::string cameraIdentity(const std::string& busInfo, const std::string& other);

// The names for `cameras`, in their order: unique, each at most
// kCameraNameBytes, leading blanks removed. `owners` is, by camera name,
// the identity kept with each stored record (empty for a record stored
// without one).
std::vector<std::string> stableCameraNames(const std::vector<NamedCamera>& cameras,
                                           const std::map<std::string, std::string>& owners);

// The owners of the records the application's preferences hold now.
std::map<std::string, std::string> storedRecordOwners();

// stableCameraNames with the owners of the stored records.
std::vector<std::string> storedCameraNames(const std::vector<NamedCamera>& cameras);

}  // namespace platform::capture
