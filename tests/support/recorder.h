/*
 * Turns the hooks into lines of text in a log the caller owns, so that a test can compare the
 * order of calls and their arguments. The setup, update, draw and exit hooks also run a callback
 * if one is set. The destructor logs too, so the log must outlive the application.
 */
#pragma once
// An application that writes down every hook the runner calls.
#include <functional>
#include <string>
#include <vector>

#include "glyphcam/runner/ofSimpleApp.h"

namespace testsupport {

class RecordingApp : public ofSimpleApp {
  public:
    explicit RecordingApp(std::vector<std::string>* log) : log_(log) {}
    ~RecordingApp() override { add("destroyed"); }

    std::function<void()> onSetup, onUpdate, onDraw, onExit;

    // The comma runs the two in order: the entry is written first, so whatever the callback logs
    // comes after it.
    void setup() override { add("setup"), call(onSetup); }
    void update() override { add("update"), call(onUpdate); }
    void draw() override { add("draw"), call(onDraw); }
    void exit() override { add("exit"), call(onExit); }
    void keyPressed(int key) override { add("keyPressed " + std::to_string(key)); }
    void keyReleased(int key) override { add("keyReleased " + std::to_string(key)); }
    void mouseMoved(int x, int y) override { add(fmt("mouseMoved", x, y)); }
    void mouseDragged(int x, int y, int b) override { add(fmt("mouseDragged", x, y, b)); }
    void mousePressed(int x, int y, int b) override { add(fmt("mousePressed", x, y, b)); }
    void mouseReleased() override { add("mouseReleased"); }

  private:
    void add(const std::string& s) { log_->push_back(s); }
    // An unset callback is skipped, as calling an empty std::function throws.
    static void call(const std::function<void()>& f) {
        if (f)
            f();
    }
    // A negative c is left out: 3, 4 gives "mouseMoved 3 4", while button 0 still shows, as in
    // "mousePressed 3 4 0".
    static std::string fmt(const char* n, int a, int b, int c = -1) {
        std::string s = std::string(n) + " " + std::to_string(a) + " " + std::to_string(b);
        return c < 0 ? s : s + " " + std::to_string(c);
    }
    std::vector<std::string>* log_;
};

}  // namespace testsupport
