// The emulated camera through the libc calls a program really makes: this
// test runs with the library preloaded (see CMakeLists.txt), so every call
// below goes through the interposer as glyphcam's, a V4L2 helper library's
// or a hotplug monitor's would.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The log and control channel named in the configuration of this test.
const std::string kDir = EMUCAM_TEST_DIR;
int gCommands = 0;

void control(const std::string& line) {
    const int fd = ::open((kDir + "/control").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string text = line + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    const std::string ack = "ack " + std::to_string(++gCommands) + "\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readFile(kDir + "/log").find(ack) == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(readFile(kDir + "/log").find(ack), std::string::npos) << line;
}

std::vector<std::string> list(const char* dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("video", 0) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Stream {
    int fd = -1;
    std::vector<std::pair<void*, size_t>> maps;
    bool start(const char* path, int flags = O_RDWR | O_NONBLOCK) {
        fd = ::open(path, flags);
        if (fd < 0)
            return false;
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        f.fmt.pix.width = 160;
        f.fmt.pix.height = 120;
        v4l2_requestbuffers rb{};
        rb.count = 2;
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_S_FMT, &f) || ioctl(fd, VIDIOC_REQBUFS, &rb))
            return false;
        for (uint32_t i = 0; i < rb.count; ++i) {
            v4l2_buffer b{};
            b.index = i;
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (ioctl(fd, VIDIOC_QUERYBUF, &b))
                return false;
            void* p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
            if (p == MAP_FAILED || ioctl(fd, VIDIOC_QBUF, &b))
                return false;
            maps.push_back({p, b.length});
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return ioctl(fd, VIDIOC_STREAMON, &type) == 0;
    }
    void stop() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ioctl(fd, VIDIOC_STREAMOFF, &type);
        for (auto& [p, n] : maps) munmap(p, n);
        maps.clear();
        ::close(fd);
        fd = -1;
    }
};

TEST(Preload, SysfsAndDevListTheNodesAsOnARealMachine) {
    EXPECT_EQ(list("/sys/class/video4linux"), (std::vector<std::string>{"video0", "video1"}));
    EXPECT_EQ(list("/dev"), (std::vector<std::string>{"video0", "video1"}));
    glob_t g;
    ASSERT_EQ(glob("/dev/video*", 0, nullptr, &g), 0);
    ASSERT_EQ(g.gl_pathc, 2u);
    EXPECT_STREQ(g.gl_pathv[0], "/dev/video0");
    EXPECT_STREQ(g.gl_pathv[1], "/dev/video1");
    globfree(&g);
    EXPECT_EQ(readFile("/sys/class/video4linux/video0/name"), "Preload Camera\n");
    EXPECT_EQ(readFile("/sys/class/video4linux/video1/index"), "1\n");
    struct stat st;
    ASSERT_EQ(stat("/dev/video0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 81u);
    EXPECT_EQ(minor(st.st_rdev), 0u);
    // The persistent links lead to the node.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath("/dev/v4l/by-id/usb-Preload_Camera_SN42-video-index0", resolved), nullptr);
    EXPECT_STREQ(resolved, "/dev/video0");
    ASSERT_NE(realpath("/sys/class/video4linux/video0/device", resolved), nullptr);
    EXPECT_EQ(readFile(std::string(resolved) + "/../serial"), "SN42\n");
    // The USB device behind it, found the way libudev and libv4lcontrol look.
    EXPECT_EQ(readFile("/sys/class/video4linux/video0/device/../idVendor"), "046d\n");
    EXPECT_EQ(readFile("/sys/dev/char/81:0/name"), "Preload Camera\n");
    // No udev to listen to: the cameras send no events.
    EXPECT_NE(access("/run/udev/control", F_OK), 0);
    // Other paths are untouched.
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 1u);
}

TEST(Preload, OpenedThroughALinkFstatAndDup) {
    const int fd = ::open("/dev/v4l/by-path/pci-0000:00:14.0-usb-0:1:1.0-video-index0", O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(minor(st.st_rdev), 0u);
    const int copy = dup(fd);
    ASSERT_GE(copy, 0);
    ::close(fd);
    v4l2_capability cap{};
    ASSERT_EQ(ioctl(copy, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "uvcvideo");
    // A library's raw system call meets the same camera.
    v4l2_capability raw{};
    EXPECT_EQ(syscall(SYS_ioctl, copy, VIDIOC_QUERYCAP, &raw), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(raw.card), "Preload Camera");
    ::close(copy);
    EXPECT_EQ(ioctl(copy, VIDIOC_QUERYCAP, &cap), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Preload, PollSelectAndEpollWakeForAFrame) {
    Stream s;
    ASSERT_TRUE(s.start("/dev/video0"));
    pollfd p{s.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(p.revents, POLLIN);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s.fd, &rd);
    timeval tv{2, 0};
    EXPECT_EQ(select(s.fd + 1, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(s.fd, &rd));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev), 0);
    EXPECT_EQ(epoll_wait(ep, &ev, 1, 2000), 1);
    ::close(ep);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(ioctl(s.fd, VIDIOC_DQBUF, &b), 0);
    EXPECT_EQ(b.bytesused, 160u * 120 * 2);
    s.stop();
}

TEST(Preload, ABlockingDequeueWaitsForTheClock) {
    Stream s;
    ASSERT_TRUE(s.start("/dev/video0", O_RDWR));
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(ioctl(s.fd, VIDIOC_DQBUF, &b), 0);
    ASSERT_EQ(ioctl(s.fd, VIDIOC_QBUF, &b), 0);
    ASSERT_EQ(ioctl(s.fd, VIDIOC_DQBUF, &b), 0);
    s.stop();
}

// Unplugged: ENODEV and POLLERR|POLLHUP on what is open, a blocked poll
// wakes, the nodes leave /dev and sysfs (an inotify watch on /dev sees it);
// a replug on other nodes shows up there.
TEST(Preload, UnplugAndReplugAsSeenByTheProgram) {
    Stream s;
    ASSERT_TRUE(s.start("/dev/video0"));
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(in, "/dev", IN_CREATE | IN_DELETE), 0);
    // Let the frames queued so far go, so that poll has to wait.
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    std::thread pull([] { control("unplug 0"); });
    pollfd p{s.fd, POLLIN, 0};
    int woke = 0;
    for (int i = 0; i < 50 && !(p.revents & POLLHUP); ++i) {
        woke = poll(&p, 1, 2000);
        while (ioctl(s.fd, VIDIOC_DQBUF, &b) == 0) ioctl(s.fd, VIDIOC_QBUF, &b);
    }
    pull.join();
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(p.revents, POLLERR | POLLHUP);
    EXPECT_EQ(ioctl(s.fd, VIDIOC_DQBUF, &b), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(list("/dev").empty());
    EXPECT_TRUE(list("/sys/class/video4linux").empty());
    EXPECT_EQ(::open("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    char events[4096];
    const ssize_t n = read(in, events, sizeof events);
    EXPECT_GT(n, 0);
    s.stop();

    control("replug 0 2");
    EXPECT_EQ(list("/dev"), (std::vector<std::string>{"video2", "video3"}));
    Stream again;
    ASSERT_TRUE(again.start("/dev/video2"));
    again.stop();
    ::close(in);
    control("unplug 0");
    control("replug 0");
}

}  // namespace
