#pragma once
// Clock, frame number and random seed.
//
// The clock is GLUT's elapsed time: whole milliseconds since GLUT started
// (in ofSetupOpenGL).

// Milliseconds since GLUT started.
int ofGetElapsedTimeMillis();
// The same reading in seconds (single precision).
float ofGetElapsedTimef();

// The frame number: completed display passes, written once a pass.
void setFrameNum(int num);
int ofGetFrameNum();

// Seeds rand() with the calendar time in seconds, or with a fixed seed.
void ofSeedRandom();
void ofSeedRandom(int seed);

// Blocks the calling thread.
void ofSleepMillis(int millis);
