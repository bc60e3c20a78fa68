/*
 * Supplies time from a replaceable function when one is set, else from GLUT, along with sleeps,
 * the frame number and rand() seeding.
 */
#include "glyphcam/runner/ofClock.h"

#include <GL/glut.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "glyphcam/runner/ofRunnerState.h"
#include "platform/seams.h"

namespace {
int numFrames = 0;  // frame number; 0 until the first pass ends
}  // namespace

int ofGetElapsedTimeMillis() {
    // Loaded once into a local, so the pointer tested is the pointer called.
    if (int64_t(*millis)() = platform::seams.millis.load())
        return static_cast<int>(millis());
    return glutGet(GLUT_ELAPSED_TIME);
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
    // Runs started within the same second get the same sequence.
    srand(static_cast<unsigned>(time(nullptr)));
}
void ofSeedRandom(int seed) {
    srand(static_cast<unsigned>(seed));
}

void ofSleepMillis(int millis) {
    // Calls usleep directly, so a replaced sleep seam has no effect here.
    usleep(static_cast<useconds_t>(millis) * 1000);
}

void ofSleepMicros(unsigned micros) {
    if (void (*sleep)(unsigned) = platform::seams.sleepMicros.load())
        sleep(micros);
    else
        usleep(micros);
}
