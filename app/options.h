#pragma once
// glyphcam's command line, read before anything else happens.
//
// A pure function of the arguments and two environment values, so every
// option and combination can be checked without starting anything. Read by
// glibc's getopt_long: long options with "=" or a separate value, unique
// abbreviations of long options, bundled short options ("-lV"), "-cDEVICE",
// "--" ending the options. Options are taken in order, and --help or
// --version ends the reading where it stands, so "glyphcam --help --bogus"
// helps and "glyphcam --bogus --help" fails. Arguments that are not options
// are checked after all options, wherever they stand. An argument ends at
// its first NUL byte, as one on a real command line does.
#include <string>
#include <vector>

namespace glyphcam {

// The statuses glyphcam ends with, as its help lists them.
enum ExitStatus : int {
    kExitSuccess = 0,   // ended normally, or printed what was asked for
    kExitNoWindow = 1,  // no display, or one without OpenGL
    kExitUsage = 2,     // a wrong command line, or a camera that is not there
};

struct CommandLine {
    enum class Action {
        Run,          // open the window and show the camera
        Help,         // print the help on standard output
        Version,      // print the version on standard output
        ListCameras,  // print the cameras on standard output, no window
        UsageError,   // print `error` as one line on standard error
    };
    Action action = Action::Run;
    // The camera asked for: a node, a /dev/v4l link or a name; empty for the
    // first that works.
    std::string camera;
    bool cameraFromEnvironment = false;  // `camera` came from GLYPHCAM_CAMERA
    bool testCard = false;               // --test-card, or GLYPHCAM_TESTCARD=1
    bool settings = false;               // --settings: the camera's settings dialog first
    std::string error;                   // UsageError: the line, without "glyphcam: "

    bool opensWindow() const { return action == Action::Run; }
    // The status the program ends with when it does not open a window
    // (kExitUsage for UsageError, else kExitSuccess); -1 for Run, whose
    // status is decided later.
    int exitStatus() const;
};

// args excludes the program name. envCamera and envTestCard are the values of
// GLYPHCAM_CAMERA and GLYPHCAM_TESTCARD, or nullptr when unset.
CommandLine parseCommandLine(const std::vector<std::string>& args, const char* envCamera,
                             const char* envTestCard);

// The texts printed on standard output for --help and --version.
std::string helpText();
std::string versionText();

}  // namespace glyphcam
