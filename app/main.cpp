// glyphcam: a live camera picture as a moving chart of bar glyphs.
#include "cli.h"

int main(int argc, char** argv) {
    return glyphcam::glyphcamMain(argc, argv);
}
