#include "options.h"

#include <getopt.h>

#include <cstring>

#include "platform/desktop/report.h"

#ifndef GLYPHCAM_VERSION
#define GLYPHCAM_VERSION "0"
#endif

namespace glyphcam {
namespace {

// What getopt_long returns for each long option: codes of their own, so
// that an error about "--help=yes" (where getopt names the option in optopt)
// is never taken for one about "-h".
enum : int {
    kLongHelp = 0x100,
    kLongVersion,
    kLongListCameras,
    kLongCamera,
    kLongTestCard,
    kLongSettings,
};

// A leading '-' returns operands in order instead of permuting them, which
// getopt would stop doing when POSIXLY_CORRECT is set: the result depends on
// the arguments alone. ':' then reports a missing value apart from an
// unknown option.
constexpr char kShortOptions[] = "-:hVlc:";

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, kLongHelp},
    {"version", no_argument, nullptr, kLongVersion},
    {"list-cameras", no_argument, nullptr, kLongListCameras},
    {"camera", required_argument, nullptr, kLongCamera},
    {"test-card", no_argument, nullptr, kLongTestCard},
    {"settings", no_argument, nullptr, kLongSettings},
    {nullptr, 0, nullptr, 0},
};

const char* longName(int code) {
    for (const option& o : kLongOptions)
        if (o.name && o.val == code)
            return o.name;
    return "";
}

// getopt_long says only that a long option was not taken; which of the two
// reasons it was is told by how many options the name abbreviates.
bool ambiguous(const std::string& name) {
    int matches = 0;
    for (const option& o : kLongOptions) {
        if (!o.name)
            continue;
        if (name == o.name)
            return false;
        if (!name.empty() && std::strncmp(o.name, name.c_str(), name.size()) == 0)
            ++matches;
    }
    return matches > 1;
}

// An argument as a message shows it: escaped so that no control sequence
// reaches the terminal, and cut short on a character boundary so that the
// line keeps its ending.
std::string quoted(const std::string& argument) {
    return platform::quoteForReport(argument);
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
            return kExitUsage;
        default:
            return kExitSuccess;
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

    // getopt_long wants a writable argv; copies keep the caller's strings
    // untouched.
    std::vector<std::string> words{"glyphcam"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    // optind 0 makes getopt start afresh, forgetting any earlier call.
    optind = 0;
    opterr = 0;
    bool list = false;
    std::vector<std::string> operands;
    for (;;) {
        const int opt = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
        if (opt == -1)
            break;
        switch (opt) {
            case 1:
                operands.push_back(optarg);  // "-" alone is an operand too
                break;
            case 'h':
            case kLongHelp:
                // Help and version end the reading where they stand.
                c.action = CommandLine::Action::Help;
                return c;
            case 'V':
            case kLongVersion:
                c.action = CommandLine::Action::Version;
                return c;
            case 'l':
            case kLongListCameras:
                list = true;
                break;
            case 'c':
            case kLongCamera:
                if (*optarg == '\0')
                    return usageError(opt == 'c' ? std::string("option -c requires a device, not "
                                                               "an empty text")
                                                 : std::string("option '--camera' requires a "
                                                               "device, not an empty text"));
                c.camera = optarg;
                c.cameraFromEnvironment = false;
                break;
            case kLongTestCard:
                c.testCard = true;
                break;
            case kLongSettings:
                c.settings = true;
                break;
            case ':':
                if (optopt >= kLongHelp)
                    return usageError(std::string("option '--") + longName(optopt) +
                                      "' requires an argument");
                return usageError(std::string("option requires an argument -- '") +
                                  static_cast<char>(optopt) + "'");
            default:  // '?'
                if (optopt >= kLongHelp)
                    return usageError(std::string("option '--") + longName(optopt) +
                                      "' doesn't allow an argument");
                if (optopt != 0)
                    return usageError("invalid option -- '" +
                                      quoted(std::string(1, static_cast<char>(optopt))) + "'");
                {
                    // A long option, and getopt has moved past its word.
                    const std::string word = argv[optind - 1];
                    const size_t eq = word.find('=');
                    const std::string name =
                        word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                    if (ambiguous(name))
                        return usageError("option '--" + quoted(name) + "' is ambiguous");
                    return usageError("unrecognized option '--" + quoted(name) + "'");
                }
        }
    }
    // Everything after "--" is an operand.
    for (int i = optind; i < argc; ++i) operands.push_back(argv[i]);
    if (!operands.empty())
        return usageError("unexpected argument '" + quoted(operands.front()) + "'");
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
           "      --settings       first show the camera's settings (brightness, exposure,\n"
           "                         ...) with its picture; what OK keeps is stored and\n"
           "                         used at every start; its \"Camera\" list chooses the\n"
           "                         camera, which OK makes glyphcam's (the desktop\n"
           "                         menu's action \"Camera Settings\" opens it too)\n"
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
