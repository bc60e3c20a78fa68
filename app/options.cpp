#include "options.h"

#include <cstring>

#ifndef GLYPHCAM_VERSION
#define GLYPHCAM_VERSION "0"
#endif

namespace glyphcam {
namespace {

enum class Opt { Help, Version, ListCameras, Camera, TestCard };

struct LongOption {
    const char* name;
    Opt opt;
    bool takesValue;
};

constexpr LongOption kLongOptions[] = {
    {"help", Opt::Help, false},
    {"version", Opt::Version, false},
    {"list-cameras", Opt::ListCameras, false},
    {"camera", Opt::Camera, true},
    {"test-card", Opt::TestCard, false},
};

struct ShortOption {
    char letter;
    Opt opt;
    bool takesValue;
};

constexpr ShortOption kShortOptions[] = {
    {'h', Opt::Help, false},
    {'V', Opt::Version, false},
    {'l', Opt::ListCameras, false},
    {'c', Opt::Camera, true},
};

// The option a long name stands for: exact, or the one option it abbreviates.
// nullptr with `ambiguous` set when it abbreviates several.
const LongOption* findLong(const std::string& name, bool* ambiguous) {
    *ambiguous = false;
    const LongOption* found = nullptr;
    for (const LongOption& o : kLongOptions) {
        if (name == o.name)
            return &o;
        if (!name.empty() && std::strncmp(o.name, name.c_str(), name.size()) == 0) {
            if (found)
                *ambiguous = true;
            found = &o;
        }
    }
    return *ambiguous ? nullptr : found;
}

const ShortOption* findShort(char c) {
    for (const ShortOption& o : kShortOptions)
        if (o.letter == c)
            return &o;
    return nullptr;
}

CommandLine usageError(const std::string& line) {
    CommandLine c;
    c.action = CommandLine::Action::UsageError;
    c.error = line + ". Try 'glyphcam --help'.";
    return c;
}

}  // namespace

int CommandLine::exitStatus() const {
    switch (action) {
        case Action::Run:
            return -1;
        case Action::UsageError:
            return 2;
        default:
            return 0;
    }
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const char* envCamera,
                             const char* envTestCard) {
    CommandLine c;
    // An empty GLYPHCAM_CAMERA is what a launcher leaves when nothing was
    // chosen: the same as unset.
    if (envCamera && *envCamera) {
        c.camera = envCamera;
        c.cameraFromEnvironment = true;
    }
    c.testCard = envTestCard && std::strcmp(envTestCard, "1") == 0;
    bool list = false;
    std::vector<std::string> operands;

    // Applies one option; false when it ends the reading (help, version).
    auto apply = [&](Opt opt, const std::string& value) {
        switch (opt) {
            case Opt::Help:
                c.action = CommandLine::Action::Help;
                return false;
            case Opt::Version:
                c.action = CommandLine::Action::Version;
                return false;
            case Opt::ListCameras:
                list = true;
                return true;
            case Opt::Camera:
                c.camera = value;
                c.cameraFromEnvironment = false;
                return true;
            case Opt::TestCard:
                c.testCard = true;
                return true;
        }
        return true;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            operands.insert(operands.end(), args.begin() + i + 1, args.end());
            break;
        }
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            const size_t eq = a.find('=');
            const std::string name =
                a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            bool ambiguous = false;
            const LongOption* o = findLong(name, &ambiguous);
            if (ambiguous)
                return usageError("option '--" + name + "' is ambiguous");
            if (!o)
                return usageError("unrecognized option '--" + name + "'");
            std::string value;
            if (o->takesValue) {
                if (eq != std::string::npos) {
                    value = a.substr(eq + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return usageError(std::string("option '--") + o->name +
                                      "' requires an argument");
                }
                if (value.empty())
                    return usageError(std::string("option '--") + o->name +
                                      "' requires a device, not an empty text");
            } else if (eq != std::string::npos) {
                return usageError(std::string("option '--") + o->name +
                                  "' doesn't allow an argument");
            }
            if (!apply(o->opt, value))
                return c;
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            // One or more short options bundled; a value is the rest of the
            // word or the next argument.
            for (size_t k = 1; k < a.size(); ++k) {
                const ShortOption* o = findShort(a[k]);
                if (!o)
                    return usageError(std::string("invalid option -- '") + a[k] + "'");
                std::string value;
                if (o->takesValue) {
                    if (k + 1 < a.size())
                        value = a.substr(k + 1);
                    else if (i + 1 < args.size())
                        value = args[++i];
                    else
                        return usageError(std::string("option requires an argument -- '") +
                                          o->letter + "'");
                    if (value.empty())
                        return usageError(std::string("option -") + o->letter +
                                          " requires a device, not an empty text");
                    k = a.size();
                }
                if (!apply(o->opt, value))
                    return c;
            }
            continue;
        }
        operands.push_back(a);  // "-" alone is an operand too
    }
    if (!operands.empty())
        return usageError("unexpected argument '" + operands.front() + "'");
    if (list)
        c.action = CommandLine::Action::ListCameras;
    return c;
}

std::string helpText() {
    return "Usage: glyphcam [OPTION]...\n"
           "Show a live camera picture as a moving chart of bar glyphs.\n"
           "\n"
           "  -c, --camera=DEVICE  use this camera and no other: a node (/dev/video0), a\n"
           "                         link under /dev/v4l/by-id or /dev/v4l/by-path, or a\n"
           "                         name as --list-cameras prints it\n"
           "  -l, --list-cameras   list the cameras, whether each can be opened and why\n"
           "                         not, then exit\n"
           "      --test-card      add the test card, a virtual camera with a moving\n"
           "                         pattern, after the real ones\n"
           "  -h, --help           print this help and exit\n"
           "  -V, --version        print the version and exit\n"
           "\n"
           "Keys: release i to switch between bars that grow with brightness and bars\n"
           "that grow with darkness; Escape quits.\n"
           "\n"
           "Environment:\n"
           "  GLYPHCAM_CAMERA      the camera to use, as for --camera\n"
           "  GLYPHCAM_TESTCARD=1  the same as --test-card\n"
           "  GLYPHCAM_VERBOSE=1   print capture details on standard error\n"
           "\n"
           "Exit status: 0 when glyphcam ends normally, 1 when it cannot open a window\n"
           "(no display, no OpenGL), 2 for a wrong command line or a camera that is not\n"
           "there.\n";
}

std::string versionText() {
    return "glyphcam " GLYPHCAM_VERSION "\n";
}

}  // namespace glyphcam
