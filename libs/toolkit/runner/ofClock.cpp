#include "glyphcam/runner/ofClock.h"

#include <GL/glut.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "glyphcam/runner/ofRunnerState.h"

namespace of::runner {
int (*clockMillis)() = nullptr;                // test clock, or nullptr for GLUT's
void (*clockSleepMicros)(unsigned) = nullptr;  // test sleep, or nullptr for usleep
}  // namespace of::runner

namespace {
int numFrames = 0;  // frame number; 0 until the first pass ends
}  // namespace

using of::runner::clockMillis;
using of::runner::clockSleepMicros;

int ofGetElapsedTimeMillis() {
    return clockMillis ? clockMillis() : glutGet(GLUT_ELAPSED_TIME);
}

float ofGetElapsedTimef() {
    return static_cast<float>(ofGetElapsedTimeMillis()) / 1000.0f;
}

void setFrameNum(int num) {
    numFrames = num;
}
int ofGetFrameNum() {
    return numFrames;
}

void ofSeedRandom() {
    srand(static_cast<unsigned>(time(nullptr)));
}
void ofSeedRandom(int seed) {
    srand(static_cast<unsigned>(seed));
}

void ofSleepMillis(int millis) {
    usleep(static_cast<useconds_t>(millis) * 1000);
}

void ofSleepMicros(unsigned micros) {
    if (clockSleepMicros)
        clockSleepMicros(micros);
    else
        usleep(micros);
}
