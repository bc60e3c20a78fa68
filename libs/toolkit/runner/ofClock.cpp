#include "toolkit/runner/ofClock.h"

#include <GL/glut.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {
int numFrames = 0;                         // frame number; 0 until the first pass ends
int (*gMillis)() = nullptr;                // test clock, or nullptr for GLUT's
void (*gSleepMicros)(unsigned) = nullptr;  // test sleep, or nullptr for usleep
}  // namespace

int ofGetElapsedTimeMillis() {
    return gMillis ? gMillis() : glutGet(GLUT_ELAPSED_TIME);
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
    if (gSleepMicros)
        gSleepMicros(micros);
    else
        usleep(micros);
}

void ofSetClockForTesting(int (*millis)(), void (*sleepMicros)(unsigned)) {
    gMillis = millis;
    gSleepMicros = sleepMicros;
}
