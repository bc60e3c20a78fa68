// glyphcam itself, its own main and everything under it, with the camera
// system calls going to the fake instead of the kernel: the machines that
// run the tests have no camera and cannot load a virtual one.
//
// GLYPHCAM_FAKE_CAMERAS lists the nodes, separated by ";", each as
// PATH=NAME:KIND, where KIND is
//   red, green, blue  a camera whose every frame is that colour
//   meta              a camera's metadata node (not a capture device)
//   eacces            a node this user may not open
//   busy              a camera another program streams from
//   vanished          a node that is listed but gone when opened
// Node paths may be real files, so that a test can hold one open in another
// process and see it named.
#include <linux/videodev2.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/capture/seams.h"
#include "support/fake_v4l2.h"
#include "testing/seams.h"

namespace {

using testsupport::FakeNode;

class FrameFeedingFake : public testsupport::FakeV4l2 {
  public:
    std::map<size_t, std::vector<uint8_t>> colour;  // node -> RGB of its frames

    int ioctl(int fd, unsigned long request, void* arg) override {
        // A camera always has a frame ready when asked: the picture shows
        // which camera is in use.
        if (request == VIDIOC_DQBUF)
            for (auto& [i, rgb] : colour) {
                FakeNode& n = nodes[i];
                if (!n.streaming || !n.done.empty() || n.fmt.width == 0)
                    continue;
                std::vector<uint8_t>& frame = frames_[i];
                if (frame.empty()) {
                    std::vector<uint8_t> picture(n.fmt.width * n.fmt.height * 3);
                    for (size_t p = 0; p < picture.size(); p += 3)
                        picture[p] = rgb[0], picture[p + 1] = rgb[1], picture[p + 2] = rgb[2];
                    frame = testsupport::rgbToYuyv(picture, n.fmt.width, n.fmt.height);
                }
                pushFrame(i, frame);
            }
        return FakeV4l2::ioctl(fd, request, arg);
    }

  private:
    std::map<size_t, std::vector<uint8_t>> frames_;
};

// Adds the cameras that GLYPHCAM_FAKE_CAMERAS lists (format at the top).
void configure(FrameFeedingFake& fake, const std::string& cameras) {
    size_t start = 0;
    while (start < cameras.size()) {
        size_t end = cameras.find(';', start);
        if (end == std::string::npos)
            end = cameras.size();
        const std::string entry = cameras.substr(start, end - start);
        start = end + 1;
        const size_t eq = entry.find('='), colon = entry.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq)
            continue;
        FakeNode node(entry.substr(0, eq), entry.substr(eq + 1, colon - eq - 1));
        const std::string kind = entry.substr(colon + 1);
        const size_t index = fake.nodes.size();
        if (kind == "red")
            fake.colour[index] = {255, 0, 0};
        else if (kind == "green")
            fake.colour[index] = {0, 255, 0};
        else if (kind == "blue")
            fake.colour[index] = {0, 0, 255};
        else if (kind == "meta")
            node.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
        else if (kind == "eacces")
            node.openErrno = EACCES;
        else if (kind == "busy")
            node.busyElsewhere = true;
        else if (kind == "vanished")
            node.openErrno = ENODEV;
        fake.nodes.push_back(node);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Lives for the whole process: the capture component uses it up to exit.
    static FrameFeedingFake fake;
    if (const char* cameras = getenv("GLYPHCAM_FAKE_CAMERAS"))
        configure(fake, cameras);
    platform::capture::setV4l2SysForTesting(&fake);
    return glyphcam::glyphcamMain(argc, argv);
}
