#include "platform/capture/recovery.h"

#include <climits>

#include "platform/desktop/program_name.h"
#include "platform/desktop/report.h"

namespace platform::capture {

namespace {

// What follows the name: a space, unless it starts with a colon.
const char* gap(const std::string& what) {
    return what.empty() || what[0] == ':' ? "" : " ";
}

}  // namespace

void reportCamera(const std::string& name, const std::string& what, Notice notice) {
    reportNotice(notice, "camera \"%s\"%s%s", quoteForReport(name).c_str(), gap(what),
                 what.c_str());
}

void reportCameraVerbose(const std::string& name, const std::string& what) {
    reportVerbose("camera \"%s\"%s%s", quoteForReport(name).c_str(), gap(what), what.c_str());
}

Recovery::Recovery(std::string name, const std::atomic<bool>* quiet)
    : name_(std::move(name)), quiet_(quiet) {}

void Recovery::say(const std::string& what, Notice notice) const {
    if (!quiet_ || !*quiet_)
        reportCamera(name_, what, notice);
}

void Recovery::sayVerbose(const std::string& what) const {
    if (!quiet_ || !*quiet_)
        reportCameraVerbose(name_, what);
}

void Recovery::opened(int64_t now, int frameIntervalMs) {
    state_ = State::Streaming;
    asked_ = Step::None;
    intervalMs_ = frameIntervalMs;
    lastFrameAt_ = now;
    actionAt_ = now + recovery::stallMs(intervalMs_);
    attempts_ = failures_ = 0;
    gaveUp_ = disconnected_ = false;
}

void Recovery::setFrameInterval(int frameIntervalMs) {
    if (frameIntervalMs == intervalMs_)
        return;
    intervalMs_ = frameIntervalMs;
    if (state_ == State::Streaming)
        actionAt_ = std::max(actionAt_, lastFrameAt_ + recovery::stallMs(intervalMs_));
}

int64_t Recovery::dueAt() const {
    return state_ == State::Streaming || state_ == State::Waiting ? actionAt_ : INT64_MAX;
}

void Recovery::frame(int64_t now) {
    if (state_ != State::Streaming)
        return;
    lastFrameAt_ = now;
    actionAt_ = now + recovery::stallMs(intervalMs_);
    if (gaveUp_)
        say("is sending pictures again");
    attempts_ = failures_ = 0;
    gaveUp_ = false;
    asked_ = Step::None;
}

Recovery::Step Recovery::tick(int64_t now) {
    if (now < actionAt_)
        return Step::None;
    if (state_ == State::Streaming)
        return stall(now,
                     "sent no picture for " + std::to_string((now - lastFrameAt_) / 1000) + " s");
    if (state_ == State::Waiting) {
        asked_ = Step::Reopen;
        return Step::Reopen;
    }
    return Step::None;
}

Recovery::Step Recovery::streamFailed(int64_t now, const std::string& why) {
    if (state_ != State::Streaming)
        return Step::None;
    return stall(now, why);
}

// One step further each time the stream stays silent: restart it, then
// reopen the camera, then keep reopening it with a growing pause.
Recovery::Step Recovery::stall(int64_t now, const std::string& why) {
    ++attempts_;
    if (attempts_ == 1) {
        say(why + "; restarting its stream");
        asked_ = Step::Restart;
        return Step::Restart;
    }
    if (attempts_ == 2) {
        sayVerbose(": reopening it");
        asked_ = Step::Reopen;
        return Step::Reopen;
    }
    return giveUp(now, why);
}

void Recovery::started(int64_t now, int frameIntervalMs, const std::string& where) {
    const Step asked = asked_;
    const State was = state_;
    asked_ = Step::None;
    intervalMs_ = frameIntervalMs;
    state_ = State::Streaming;
    if (asked == Step::Restart && was == State::Streaming) {
        // Silence still counts from the last frame, for the next line.
        actionAt_ = now + recovery::stallMs(intervalMs_);
        return;
    }
    // Reopened. The set-up may have taken seconds: the new stream's time
    // starts now.
    lastFrameAt_ = now;
    actionAt_ = now + recovery::stallMs(intervalMs_);
    if (disconnected_) {
        say("reconnected");
        // A camera that was away starts afresh, and its return was said.
        attempts_ = 0;
        gaveUp_ = disconnected_ = false;
    } else {
        // One that kept failing stays on its back-off.
        attempts_ = std::max(attempts_, 2);
    }
    if (was != State::Streaming && !where.empty())
        sayVerbose("streaming again from " + where);
}

Recovery::Step Recovery::refused(int64_t now, const std::string& reason, Notice notice) {
    const Step asked = asked_;
    asked_ = Step::None;
    if (state_ == State::Streaming) {
        if (asked == Step::Restart) {
            // The stream would not start again: try the camera afresh.
            attempts_ = std::max(attempts_, 1);
            return stall(now, reason);
        }
        if (asked == Step::Reopen)
            return giveUp(now, "cannot be restarted: " + reason, notice);
        // A stream that failed by itself.
        return giveUp(now, reason, notice);
    }
    if (state_ == State::Lost || state_ == State::Waiting)
        return giveUp(now, "is back but " + reason, notice);
    return Step::None;
}

// The camera vanished: released at once, and looked for again.
void Recovery::gone(int64_t now, const std::string& reason, bool nodeStays) {
    if (state_ == State::Closed)
        return;
    asked_ = Step::None;
    if (state_ == State::Streaming) {
        say("disconnected" + (reason.empty() ? "" : " (" + reason + ")") +
            "; waiting for it to come back");
        disconnected_ = true;
        attempts_ = failures_ = 0;
        gaveUp_ = false;
    }
    if (nodeStays)
        backOff(now);
    else
        state_ = State::Lost;
}

Recovery::Step Recovery::nodesChanged(int64_t) {
    if (state_ != State::Lost && state_ != State::Waiting)
        return Step::None;
    asked_ = Step::Reopen;
    return Step::Reopen;
}

// Released, with the next attempt after a growing pause; the first time,
// the user is told why and that it goes on.
Recovery::Step Recovery::giveUp(int64_t now, const std::string& firstLine, Notice notice) {
    if (!gaveUp_)
        say(firstLine + "; " + programName() +
                " keeps trying in the background (unplug and replug it if this lasts)",
            notice);
    gaveUp_ = true;
    backOff(now);
    return Step::Release;
}

void Recovery::backOff(int64_t now) {
    actionAt_ = now + recovery::backoffMs(failures_);
    ++failures_;
    state_ = State::Waiting;
}

}  // namespace platform::capture
