// The camera portal route against a private session: the permission store
// and xdg-desktop-portal on the test's own bus, with a stand-in for the
// desktop's dialog (portal_access) that grants, denies or never answers.
// Granted, the camera's picture comes through the connection the portal
// hands over; refused, absent or silent, the session ends Unavailable with
// the reason, and the test card is still offered. Last, the real program's
// listing with GLYPHCAM_PORTAL=1.
//
// Asserted: outcomes and what the dialog was asked, eventually, within
// generous limits; how fast lives in the measurements, not here.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/window_reading.h"
#include "pipewire/camera_fixture.h"
#include "pipewire/said_lines.h"
#include "platform/capture/backend.h"
#include "platform/capture/recovery.h"
#include "platform/capture/sequence_grabber.h"
#include "platform/desktop/program_name.h"
#include "support/offered_cameras.h"
#include "testing/seams.h"

namespace {

using namespace pwtest;
using platform::capture::CameraChoice;
using platform::capture::PortalOutcome;
using platform::capture::PortalWaits;

// The stand-in answers at once; a silent one is given up on in the test's
// own time.
const PortalWaits kWaits{kEventuallyMs, kEventuallyMs};

std::shared_ptr<PwSession> gSession;

// The camera component's device list with this session and choice.
std::vector<std::string> offered(const CameraChoice& choice) {
    using namespace platform;
    using namespace platform::capture;
    setPipewireSessionForTesting([] { return gSession; });
    std::vector<std::string> names = testsupport::offeredCameras(choice);
    setPipewireSessionForTesting(nullptr);
    return names;
}

// Sessions are made through the portal by each test, once it runs.
class PortalCamera : public PipeWireCamera {
  protected:
    void SetUp() override {
        PipeWireCamera::SetUp();
        session_.reset();
    }
    void TearDown() override {
        gSession.reset();
        PipeWireCamera::TearDown();
    }
};

TEST_F(PortalCamera, Granted_ThePictureComesThroughThePortalsConnection) {
    services_->addCamera("portal.cam", "Portal Camera", "YUY2", "320x240", 6);
    ASSERT_TRUE(services_->startPortal("grant")) << services_->logs();
    session_ = std::make_shared<PwSession>(kWaits);
    open("portal.cam");
    EXPECT_EQ(session_->portalOutcome(), PortalOutcome::Granted);
    Picture pic;
    Stamp s;
    ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s, &pic)) << services_->logs();
    EXPECT_EQ(s.camera, 6);
    expectBars(pic);
    EXPECT_EQ(services_->portalQuestions(), 1);

    // The answer is kept: the next session reaches the camera unasked, in
    // its first answer (the session manager grants the portal's connection
    // the camera on its own time, which that answer waits for).
    source_.reset();
    session_ = std::make_shared<PwSession>(kWaits);
    const std::vector<PwNode> first = session_->nodes(kEventuallyMs);
    ASSERT_EQ(first.size(), 1u) << session_->failure() << "\n" << services_->logs();
    EXPECT_EQ(first[0].name, "portal.cam");
    EXPECT_EQ(services_->portalQuestions(), 1);
}

TEST_F(PortalCamera, Refused_NothingListedAndTheTestCardStillOffered) {
    services_->addCamera("portal.cam", "Portal Camera", "YUY2", "320x240", 6);
    ASSERT_TRUE(services_->startPortal("deny")) << services_->logs();
    // Asked the first time; the refusal is kept and given the second.
    for (int run = 0; run < 2; ++run) {
        session_ = std::make_shared<PwSession>(kWaits);
        EXPECT_TRUE(session_->nodes(kEventuallyMs).empty()) << run;
        EXPECT_EQ(session_->state(), PwSession::State::Unavailable) << run;
        EXPECT_EQ(session_->portalOutcome(), PortalOutcome::Refused) << run;
        EXPECT_EQ(session_->failure(), "camera access was refused") << run;
        EXPECT_EQ(services_->portalQuestions(), 1) << run;
    }
    // In a sandbox the portal is the only way: the test card alone.
    CameraChoice choice;
    choice.testCard = choice.sandboxed = choice.portal = true;
    gSession = session_;
    EXPECT_EQ(offered(choice), std::vector<std::string>{"Test Card"});
}

TEST_F(PortalCamera, NoAnswer_GivenUpInTimeAndWithdrawnWhenTheSessionCloses) {
    ASSERT_TRUE(services_->startPortal("silent")) << services_->logs();
    session_ = std::make_shared<PwSession>(PortalWaits{kEventuallyMs, 2000});
    EXPECT_TRUE(session_->nodes(kEventuallyMs).empty());
    EXPECT_EQ(session_->state(), PwSession::State::Unavailable);
    EXPECT_EQ(session_->portalOutcome(), PortalOutcome::NoAnswer);
    EXPECT_EQ(session_->failure(), "no answer to the camera question within 2 s");

    // Closed while the user is being asked (the program quitting): the
    // question is withdrawn, not waited for.
    auto waiting = std::make_shared<PwSession>(PortalWaits{kEventuallyMs, 600000});
    const int64_t end = nowMs() + kEventuallyMs;
    while (services_->portalQuestions() < 2 && nowMs() < end) testsupport::pause(20);
    ASSERT_EQ(services_->portalQuestions(), 2) << services_->logs();
    const int64_t closing = nowMs();
    waiting.reset();
    EXPECT_LT(nowMs() - closing, kEventuallyMs);
}

// The daemon restarted under a portal session: the portal is asked for a new
// connection under the answer it keeps, never the question again, and the
// picture comes back. An answer taken back meanwhile is told in one line,
// however often the portal is asked again; given back, the picture returns.
TEST_F(PortalCamera, DaemonRestarted_ANewConnectionUnderTheKeptAnswerWithoutAsking) {
    const std::string refused = "camera access was refused (test)";
    services_->addCamera("portal.cam", "Portal Camera", "YUY2", "320x240", 6);
    ASSERT_TRUE(services_->startPortal("grant")) << services_->logs();
    session_ = std::make_shared<PwSession>(kWaits, refused);
    open("portal.cam");
    Stamp s;
    ASSERT_TRUE(waitForStamp([](const Stamp&) { return true; }, &s)) << services_->logs();
    ASSERT_EQ(services_->portalCalls("AccessCamera"), 1);
    ASSERT_EQ(services_->portalCalls("OpenPipeWireRemote"), 1);
    gSaid.clear();
    platform::setReportSinkForTesting(collectSaid);

    // Kept yes: the picture returns, the user unasked.
    ASSERT_TRUE(services_->restartDaemon()) << services_->logs();
    services_->addCamera("portal.cam", "Portal Camera", "YUY2", "320x240", 6);
    uint16_t restarted = static_cast<uint16_t>(nowMs());
    EXPECT_TRUE(waitForStamp([&](const Stamp& x) { return atOrAfter(x.timeMs, restarted); }, &s))
        << services_->logs();
    EXPECT_EQ(s.camera, 6);
    EXPECT_EQ(services_->portalCalls("AccessCamera"), 1);
    EXPECT_GE(services_->portalCalls("OpenPipeWireRemote"), 2);

    // Taken back: one line, while the portal is asked twice more.
    ASSERT_TRUE(services_->setKeptAnswer("no"));
    ASSERT_TRUE(services_->restartDaemon()) << services_->logs();
    services_->addCamera("portal.cam", "Portal Camera", "YUY2", "320x240", 6);
    const int opened = services_->portalCalls("OpenPipeWireRemote");
    int64_t end = nowMs() + 3 * kEventuallyMs;
    while (services_->portalCalls("OpenPipeWireRemote") < opened + 2 && nowMs() < end)
        testsupport::pause(50);
    EXPECT_GE(services_->portalCalls("OpenPipeWireRemote"), opened + 2);

    // Given back: the picture returns on the back-off. A question already
    // out may still be answered no; the next comes at most one longest
    // pause later.
    // (Longer than the stamp's 16-bit clock can order: a picture is judged
    // by its age.)
    ASSERT_TRUE(services_->setKeptAnswer("yes"));
    const int64_t givenBack = nowMs();
    EXPECT_TRUE(
        waitForStamp([&](const Stamp& x) { return emucam::ageMs(x) <= nowMs() - givenBack; }, &s,
                     nullptr, platform::capture::recovery::kBackoffMaxMs + kEventuallyMs))
        << services_->logs();
    platform::setReportSinkForTesting(nullptr);
    EXPECT_EQ(services_->portalCalls("AccessCamera"), 1);
    EXPECT_EQ(services_->portalQuestions(), 1);
    const std::string program = std::string(platform::programName()) + ": ";
    const std::string camera = program + "camera \"Camera portal.cam\" ";
    // (A stall's lines too, on a machine slow enough to make a new stream's
    // first picture late.)
    EXPECT_EQ(withoutStalls(said()), (std::vector<std::string>{
                                         camera + "disconnected; waiting for it to come back",
                                         camera + "reconnected",
                                         camera + "disconnected; waiting for it to come back",
                                         program + refused,
                                         camera + "reconnected",
                                     }));
}

// No portal to ask: the session says why at once, and lists nothing.
TEST(CameraPortalAbsent, NothingListedAndTheReasonGiven) {
    struct Case {
        const char* name;
        bool bus;           // a session bus with PipeWire on it
        const char* start;  // how the portal is started, or nullptr
        const char* why;    // the start of the session's failure
    };
    const Case cases[] = {
        {"no_bus", false, nullptr, "the session bus: "},
        {"no_portal", true, nullptr, "no desktop portal on the session bus"},
        {"no_dialog", true, "none", "the desktop portal offers no camera access"},
    };
    for (const Case& c : cases) {
        Services services(c.bus);
        ASSERT_TRUE(services.ready()) << c.name << "\n" << services.logs();
        if (c.start) {
            ASSERT_TRUE(services.startPortal(c.start)) << c.name << "\n" << services.logs();
        }
        PwSession session(kWaits);
        EXPECT_TRUE(session.nodes(kEventuallyMs).empty()) << c.name;
        EXPECT_EQ(session.state(), PwSession::State::Unavailable) << c.name;
        EXPECT_EQ(session.portalOutcome(), PortalOutcome::Absent) << c.name;
        EXPECT_EQ(session.failure().rfind(c.why, 0), 0u) << c.name << ": " << session.failure();
    }
}

// The program's own listing through the portal, outside a sandbox
// (GLYPHCAM_PORTAL=1): the camera when granted; otherwise one line that
// says why and what to do, and the test card still listed.
TEST(CameraPortalProgram, ListCamerasSaysOnceWhyThereIsNoCamera) {
    struct Case {
        const char* name;
        const char* answer;  // the dialog's, or nullptr: no portal at all
        bool listed;         // the camera is listed
        const char* line;    // the start of the one line said, or "" for none
    };
    const Case cases[] = {
        {"granted", "grant", true, ""},
        {"denied", "deny", false, "camera access through the desktop portal was refused \u2014 "},
        {"no_portal", nullptr, false, "cameras cannot be reached: no desktop portal on the"},
    };
    for (const Case& c : cases) {
        Services services;
        ASSERT_TRUE(services.ready()) << c.name << "\n" << services.logs();
        services.addCamera("portal.cam", "Portal Camera", "YUY2", "320x240", 6);
        if (c.answer) {
            ASSERT_TRUE(services.startPortal(c.answer)) << c.name << "\n" << services.logs();
        }
        std::vector<std::string> env = services.env();
        env.insert(env.end(),
                   {"GLYPHCAM_PORTAL=1", "GLYPHCAM_CAPTURE=pipewire", "GLYPHCAM_VERBOSE=0"});
        testsupport::Process p({GLYPHCAM_BINARY, "--list-cameras", "--test-card"}, env);
        const testsupport::ChildResult done = p.wait(2 * kEventuallyMs);
        ASSERT_TRUE(done.exited) << c.name;
        EXPECT_EQ(done.status, 0) << c.name << "\n" << p.err();
        const std::string out = p.out(), err = p.err();
        EXPECT_EQ(out.find("portal.cam  \"Portal Camera\"  PipeWire") != std::string::npos,
                  c.listed)
            << c.name << ":\n"
            << out << err;
        EXPECT_NE(out.find("test card"), std::string::npos) << c.name << ":\n" << out;
        if (!*c.line) {
            EXPECT_EQ(err, "") << c.name;
            continue;
        }
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ":\n" << err;
        EXPECT_NE(err.find(std::string("glyphcam: ") + c.line), std::string::npos)
            << c.name << ":\n"
            << err;
    }
}

}  // namespace
