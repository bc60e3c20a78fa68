// The emulated camera itself, driven through its model with a manual clock:
// that it answers as the V4L2 core, videobuf2 and uvcvideo do, since the
// end-to-end suite trusts it to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

#include "camera/camera.h"
#include "camera/picture.h"
#include "support/temp_dir.h"

using namespace emucam;

namespace {

// Integer division makes this 33333333 ns, so thirty periods add up to 999999990 ns, 10 ns short
// of a second. Frame times compared with it need a small tolerance.
constexpr int64_t kPeriod = 1000000000 / 30;  // ns, at the default 30 fps

// Tests that use the bus call make() first, since bus_ is null until then; the colour, JPEG and
// stamp tests never touch it. Time stands still except in advance(), so nothing arrives between
// two calls unless a test moves the clock.
class Emulator : public ::testing::Test {
  protected:
    // Drops the bus while the temporary directory and the clock its callback reads still exist.
    // For tests that never called make() this does nothing.
    void TearDown() override { bus_.reset(); }

    // The root and log settings are put in front of the caller's text because they belong ahead of
    // the first [camera] section.
    void make(const std::string& cameras) {
        Config c;
        std::string error;
        ASSERT_TRUE(
            parseConfig("root = " + root_ + "\nlog = " + root_ + "/log\n" + cameras, &c, &error))
            << error;
        // The callback captures the fixture, so the bus sees the current now_ each time it asks
        // and advance() need not hand over a time. When a test calls make() again, the new Bus is
        // constructed before the assignment destroys the previous one, both on the same root.
        bus_ = std::make_unique<Bus>(c, [this] { return now_; });
    }
    // The number is that of the /dev/video node, and the result is a descriptor, or -1 with errno
    // set. O_NONBLOCK matters: with a hand-driven clock a blocking DQBUF would wait for a frame
    // that nobody could bring, whereas here it answers EAGAIN.
    int open(int node = 0) { return bus_->open(node, O_RDWR | O_NONBLOCK); }
    // The ioctl's result, or -errno.
    int call(int fd, unsigned long request, void* arg) {
        // Cleared so that the code returned for a failure was set by this call and is not left
        // over from an earlier one.
        errno = 0;
        return bus_->ioctl(fd, request, arg) == 0 ? 0 : -errno;
    }
    // The same helper serves VIDIOC_TRY_FMT through the request argument. The structure is copied
    // to out after the call, whatever its result, so it shows the size and format as the driver
    // adjusted them.
    int setFormat(int fd, uint32_t fourcc, uint32_t w, uint32_t h,
                  unsigned long request = VIDIOC_S_FMT, v4l2_format* out = nullptr) {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.pixelformat = fourcc;
        f.fmt.pix.width = w;
        f.fmt.pix.height = h;
        const int r = call(fd, request, &f);
        if (out)
            *out = f;
        return r;
    }
    int reqbufs(int fd, uint32_t count) {
        v4l2_requestbuffers rb{};
        rb.count = count;
        rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        rb.memory = V4L2_MEMORY_MMAP;
        const int r = call(fd, VIDIOC_REQBUFS, &rb);
        // REQBUFS writes back the number of buffers granted, which may differ from the number
        // asked for; a test that cares reads it here.
        lastCount_ = rb.count;
        return r;
    }
    v4l2_buffer buffer(uint32_t index) {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        return b;
    }
    int qbuf(int fd, uint32_t index) {
        v4l2_buffer b = buffer(index);
        return call(fd, VIDIOC_QBUF, &b);
    }
    // Type and memory are what DQBUF reads from the structure. The index 0 is just a filler,
    // overwritten on success with that of the buffer handed over.
    int dqbuf(int fd, v4l2_buffer* out) {
        *out = buffer(0);
        return call(fd, VIDIOC_DQBUF, out);
    }
    int stream(int fd, bool on) {
        // STREAMON and STREAMOFF take a pointer to a bare int holding the buffer type, not a
        // structure.
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return call(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
    }
    // Format, `n` buffers mapped and queued, streaming.
    std::vector<const uint8_t*> startStream(int fd, uint32_t n, uint32_t fourcc = V4L2_PIX_FMT_YUYV,
                                            uint32_t w = 160, uint32_t h = 120) {
        std::vector<const uint8_t*> maps;
        // The order is fixed by V4L2: the format decides the buffer size and cannot change once
        // buffers exist, and QUERYBUF must supply the length and offset before mmap. The checks
        // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(setFormat(fd, fourcc, w, h), 0);
        EXPECT_EQ(reqbufs(fd, n), 0);
        for (uint32_t i = 0; i < n; ++i) {
            v4l2_buffer b = buffer(i);
            EXPECT_EQ(call(fd, VIDIOC_QUERYBUF, &b), 0);
            void* p = bus_->mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
            EXPECT_NE(p, MAP_FAILED);
            maps.push_back(static_cast<const uint8_t*>(p));
            // Kept in step with maps, entry by entry, so that unmap() can pass the right length.
            // Since entries are appended, one stream's mappings must be released with unmap()
            // before startStream() is called again.
            lengths_.push_back(b.length);
            EXPECT_EQ(qbuf(fd, i), 0);
        }
        EXPECT_EQ(stream(fd, true), 0);
        return maps;
    }
    // Expects the complete vector from the latest startStream(), because lengths_[i] is matched to
    // maps[i] by position. Clearing lengths_ afterwards lets the next stream begin at position 0
    // again.
    void unmap(const std::vector<const uint8_t*>& maps) {
        for (size_t i = 0; i < maps.size(); ++i) {
            int r;
            EXPECT_TRUE(bus_->munmap(const_cast<uint8_t*>(maps[i]), lengths_[i], &r));
        }
        lengths_.clear();
    }
    // Moves the clock in a single jump and then lets the bus catch up, so advance(4) makes four
    // frames due at once. They still carry their own due times, not the time at the end of the
    // jump.
    void advance(int frames) {
        now_ += frames * kPeriod;
        bus_->runDue();
    }
    // lstat looks at the entry itself and does not follow it, so a symbolic link counts as present
    // even if its target has gone. The path starts with a slash and is taken below the temporary
    // root.
    bool exists(const std::string& path) {
        struct stat st;
        return lstat((root_ + path).c_str(), &st) == 0;
    }

    const testsupport::TempDir tmp_{"emucam"};
    // A reference into tmp_, so it has to be declared after it: members are initialised in the
    // order of declaration.
    const std::string& root_ = tmp_.path();
    // Nanoseconds, starting at one second, so that timestamps in the tests are not near zero.
    int64_t now_ = 1000000000;
    std::unique_ptr<Bus> bus_;
    uint32_t lastCount_ = 0;
    std::vector<size_t> lengths_;
};

// Node 1 is the metadata node that comes with the video node 0. Both report the same capabilities,
// covering the whole device, so a program that looks there takes the metadata node for a camera;
// device_caps describes the opened node alone.
TEST_F(Emulator, VideoAndMetadataNodesTellThemselvesApartOnlyByDeviceCaps) {
    make("[camera]\ncard = Lab Camera\n");
    const int video = open(0), meta = open(1);
    ASSERT_GE(video, 0);
    ASSERT_GE(meta, 0);
    v4l2_capability vc{}, mc{};
    ASSERT_EQ(call(video, VIDIOC_QUERYCAP, &vc), 0);
    ASSERT_EQ(call(meta, VIDIOC_QUERYCAP, &mc), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(vc.driver), "uvcvideo");
    EXPECT_STREQ(reinterpret_cast<char*>(vc.card), "Lab Camera");
    EXPECT_EQ(vc.capabilities, mc.capabilities);
    EXPECT_TRUE(mc.capabilities & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(vc.capabilities & V4L2_CAP_DEVICE_CAPS);
    EXPECT_TRUE(vc.device_caps & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_FALSE(mc.device_caps & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(mc.device_caps & V4L2_CAP_META_CAPTURE);
    // The metadata node has no video formats and no controls.
    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(call(meta, VIDIOC_ENUM_FMT, &d), -EINVAL);
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    // The two errors differ on purpose: ENUM_FMT exists on this node but not for the video type,
    // which gives EINVAL, while ENOTTY says the control call is not supported there at all.
    EXPECT_EQ(call(meta, VIDIOC_QUERYCTRL, &q), -ENOTTY);
    bus_->close(video);
    bus_->close(meta);
}

TEST_F(Emulator, CardNameIsCutToItsField) {
    make("[camera]\ncard = A Camera Name Far Longer Than Thirty-One Bytes\n");
    const int fd = open();
    v4l2_capability c{};
    ASSERT_EQ(call(fd, VIDIOC_QUERYCAP, &c), 0);
    // The card field of v4l2_capability has 32 bytes and the last one must stay a terminating
    // zero, which leaves 31 for the name.
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(c.card)), 31u);
    bus_->close(fd);
}

// Formats, sizes and intervals come back in the order of the configuration. An index one past the
// end gives EINVAL, which is how a program knows that the list is finished.
TEST_F(Emulator, EnumeratesFormatsSizesAndIntervals) {
    make("[camera]\nformat = MJPEG 1280x720 640x480\nformat = YUYV 640x480\nfps = 30 15\n");
    const int fd = open();
    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(call(fd, VIDIOC_ENUM_FMT, &d), 0);
    EXPECT_EQ(d.pixelformat, V4L2_PIX_FMT_MJPEG);
    EXPECT_TRUE(d.flags & V4L2_FMT_FLAG_COMPRESSED);
    d.index = 1;
    ASSERT_EQ(call(fd, VIDIOC_ENUM_FMT, &d), 0);
    EXPECT_EQ(d.pixelformat, V4L2_PIX_FMT_YUYV);
    d.index = 2;
    EXPECT_EQ(call(fd, VIDIOC_ENUM_FMT, &d), -EINVAL);

    v4l2_frmsizeenum s{};
    s.pixel_format = V4L2_PIX_FMT_MJPEG;
    s.index = 1;
    ASSERT_EQ(call(fd, VIDIOC_ENUM_FRAMESIZES, &s), 0);
    EXPECT_EQ(s.type, V4L2_FRMSIZE_TYPE_DISCRETE);
    EXPECT_EQ(s.discrete.width, 640u);
    s.index = 2;
    EXPECT_EQ(call(fd, VIDIOC_ENUM_FRAMESIZES, &s), -EINVAL);
    s = {};
    // A format that the camera was not configured with has no sizes at all, so even index 0 is
    // refused.
    s.pixel_format = V4L2_PIX_FMT_NV12;
    EXPECT_EQ(call(fd, VIDIOC_ENUM_FRAMESIZES, &s), -EINVAL);

    v4l2_frmivalenum iv{};
    iv.pixel_format = V4L2_PIX_FMT_YUYV;
    // The fps list is 30 15, so index 1 is the interval 1/15 s and the rate shows up as the
    // denominator.
    iv.width = 640, iv.height = 480, iv.index = 1;
    ASSERT_EQ(call(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), 0);
    EXPECT_EQ(iv.discrete.denominator, 15u);
    iv.width = 1280, iv.height = 720, iv.index = 0;
    EXPECT_EQ(call(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), -EINVAL);  // not a YUYV size
    bus_->close(fd);
}

// uvcvideo picks the frame with the least area outside the overlap of
// request and frame, and takes the default format for an unknown one.
TEST_F(Emulator, TryFormatTakesTheNearestSize) {
    // For a request of 300x300 against 320x240 the overlap is 300 * 240 = 72000, leaving 90000 +
    // 76800 - 2 * 72000 = 22800 outside. Against 160x120 it is 90000 + 19200 - 2 * 19200 = 70800
    // and against 640x480 it is 217200, so 320x240 wins. The last row asks for NV12, which is not
    // configured, and gets the first format listed.
    struct Case {
        const char* formats;
        uint32_t fourcc, w, h;
        uint32_t wantFourcc, wantW, wantH;
    } cases[] = {
        {"format = YUYV 640x480 320x240 160x120", V4L2_PIX_FMT_YUYV, 64, 48, V4L2_PIX_FMT_YUYV, 160,
         120},
        {"format = YUYV 640x480 320x240 160x120", V4L2_PIX_FMT_YUYV, 300, 300, V4L2_PIX_FMT_YUYV,
         320, 240},
        {"format = YUYV 640x480 320x240 160x120", V4L2_PIX_FMT_YUYV, 5000, 5000, V4L2_PIX_FMT_YUYV,
         640, 480},
        {"format = YUYV 320x180 640x360", V4L2_PIX_FMT_YUYV, 64, 48, V4L2_PIX_FMT_YUYV, 320, 180},
        {"format = MJPEG 1280x720", V4L2_PIX_FMT_MJPEG, 64, 48, V4L2_PIX_FMT_MJPEG, 1280, 720},
        {"format = MJPEG 1280x720\nformat = YUYV 640x480", V4L2_PIX_FMT_NV12, 64, 48,
         V4L2_PIX_FMT_MJPEG, 1280, 720},
    };
    for (const Case& c : cases) {
        make(std::string("[camera]\n") + c.formats + "\n");
        const int fd = open();
        v4l2_format f;
        ASSERT_EQ(setFormat(fd, c.fourcc, c.w, c.h, VIDIOC_TRY_FMT, &f), 0);
        EXPECT_EQ(f.fmt.pix.pixelformat, c.wantFourcc) << c.formats;
        EXPECT_EQ(f.fmt.pix.width, c.wantW) << c.formats << " " << c.w;
        EXPECT_EQ(f.fmt.pix.height, c.wantH) << c.formats << " " << c.h;
        // Two bytes a pixel is the exact frame size for YUYV. For MJPEG the same figure is just
        // room for a compressed frame of varying length, and bytesperline is 0 because compressed
        // data has no fixed line length.
        EXPECT_EQ(f.fmt.pix.sizeimage, c.wantW * c.wantH * 2);
        EXPECT_EQ(f.fmt.pix.bytesperline, c.wantFourcc == V4L2_PIX_FMT_YUYV ? c.wantW * 2 : 0);
        EXPECT_EQ(f.fmt.pix.field, static_cast<uint32_t>(V4L2_FIELD_NONE));
        bus_->close(fd);
    }
}

TEST_F(Emulator, FormatReportsItsQuantization) {
    for (const char* q : {"default", "limited", "full"}) {
        make(std::string("[camera]\nquantization = ") + q + "\n");
        const int fd = open();
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(call(fd, VIDIOC_G_FMT, &f), 0);
        // The first letter is enough to tell the three words apart. The colorspace must stay sRGB
        // in all three cases, as the setting touches the quantization field alone.
        const uint32_t want = q[0] == 'd'   ? V4L2_QUANTIZATION_DEFAULT
                              : q[0] == 'l' ? V4L2_QUANTIZATION_LIM_RANGE
                                            : V4L2_QUANTIZATION_FULL_RANGE;
        EXPECT_EQ(f.fmt.pix.quantization, want) << q;
        EXPECT_EQ(f.fmt.pix.colorspace, static_cast<uint32_t>(V4L2_COLORSPACE_SRGB));
        bus_->close(fd);
    }
}

// The first handle to set the format or ask for buffers owns the stream;
// the others get EBUSY until it lets go.
TEST_F(Emulator, OneHandleOwnsTheStream) {
    make("[camera]\n");
    const int a = open(), b = open();
    EXPECT_EQ(setFormat(a, V4L2_PIX_FMT_YUYV, 320, 240), 0);
    EXPECT_EQ(setFormat(b, V4L2_PIX_FMT_YUYV, 320, 240), -EBUSY);
    // TRY_FMT changes nothing on the device, so it is open to a handle that does not own the
    // stream.
    EXPECT_EQ(setFormat(b, V4L2_PIX_FMT_YUYV, 320, 240, VIDIOC_TRY_FMT), 0);
    EXPECT_EQ(reqbufs(b, 0), -EBUSY);  // the busy probe of a second program
    EXPECT_EQ(reqbufs(a, 4), 0);
    EXPECT_EQ(lastCount_, 4u);
    EXPECT_EQ(qbuf(b, 0), -EBUSY);
    EXPECT_EQ(stream(b, true), -EBUSY);
    // No format change while buffers exist, even for the owner.
    EXPECT_EQ(setFormat(a, V4L2_PIX_FMT_YUYV, 640, 480), -EBUSY);
    EXPECT_EQ(reqbufs(a, 0), 0);  // frees the buffers and the stream
    EXPECT_EQ(setFormat(b, V4L2_PIX_FMT_YUYV, 640, 480), 0);
    // The former owner has no lasting claim: after REQBUFS with 0 it gave up the stream, and b
    // took it by setting a format.
    EXPECT_EQ(setFormat(a, V4L2_PIX_FMT_YUYV, 640, 480), -EBUSY);
    bus_->close(b);
    EXPECT_EQ(setFormat(a, V4L2_PIX_FMT_YUYV, 640, 480), 0);  // closing let go too
    bus_->close(a);
}

TEST_F(Emulator, AnotherProgramStreaming_EveryStreamCallIsBusy) {
    // Acts as if a program outside the test held the stream. Queries still work, and the first
    // refusal comes from S_FMT or from REQBUFS, even with a count of 0 that asks for no memory.
    make("[camera]\nbusy = 1\n");
    const int fd = open();
    ASSERT_GE(fd, 0);  // opening alone never detects it
    v4l2_capability c{};
    EXPECT_EQ(call(fd, VIDIOC_QUERYCAP, &c), 0);
    EXPECT_EQ(setFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120), -EBUSY);
    EXPECT_EQ(reqbufs(fd, 0), -EBUSY);
    bus_->close(fd);
}

TEST_F(Emulator, AMappingKeepsTheFileAndItsStreamUntilUnmapped) {
    make("[camera]\n");
    const int a = open();
    auto maps = startStream(a, 2);
    // As in Linux, a mapping holds a reference to the open file, so closing the descriptor does
    // not release the device while the two buffers are still mapped. Ownership ends with the last
    // munmap.
    bus_->close(a);
    const int b = open();
    EXPECT_EQ(setFormat(b, V4L2_PIX_FMT_YUYV, 160, 120), -EBUSY);
    unmap(maps);
    EXPECT_EQ(setFormat(b, V4L2_PIX_FMT_YUYV, 160, 120), 0);
    bus_->close(b);
}

TEST_F(Emulator, ADuplicateSharesTheOwnership) {
    make("[camera]\n");
    const int a = open();
    // The descriptor is copied by the real dup(), which the bus does not see, so duplicated() has
    // to tell it that b stands for the same open file as a.
    const int b = dup(a);
    bus_->duplicated(a, b);
    EXPECT_EQ(setFormat(a, V4L2_PIX_FMT_YUYV, 160, 120), 0);
    // Succeeds although the format was set through a, because ownership belongs to the open file
    // and not to a descriptor number.
    EXPECT_EQ(reqbufs(b, 2), 0);
    bus_->close(a);
    const int c = open();
    EXPECT_EQ(reqbufs(c, 0), -EBUSY);  // b still holds the file
    bus_->close(b);
    EXPECT_EQ(reqbufs(c, 0), 0);
    bus_->close(c);
}

TEST_F(Emulator, BufferCallsRefuseWhatTheKernelRefuses) {
    make("[camera]\nmax_buffers = 8\n");
    const int fd = open();
    v4l2_buffer b;
    EXPECT_EQ(dqbuf(fd, &b), -EINVAL);  // not streaming
    EXPECT_EQ(setFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120), 0);
    EXPECT_EQ(stream(fd, true), -EINVAL);  // no buffers
    // One more than max_buffers allows. The failed request leaves nothing behind that would stop
    // the smaller one after it.
    EXPECT_EQ(reqbufs(fd, 9), -ENOMEM);
    EXPECT_EQ(reqbufs(fd, 2), 0);
    v4l2_buffer q = buffer(0);
    ASSERT_EQ(call(fd, VIDIOC_QUERYBUF, &q), 0);
    EXPECT_EQ(q.length, 160u * 120 * 2);
    EXPECT_EQ(bus_->mmap(nullptr, q.length, PROT_READ, MAP_PRIVATE, fd, q.m.offset), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // The offset from QUERYBUF is a token that names a buffer, not a position to do arithmetic on,
    // so one byte further matches none. The next call asks for 1048576 bytes of a buffer that has
    // 38400.
    EXPECT_EQ(bus_->mmap(nullptr, q.length, PROT_READ, MAP_SHARED, fd, q.m.offset + 1), MAP_FAILED);
    EXPECT_EQ(bus_->mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, fd, q.m.offset), MAP_FAILED);
    // Two buffers were granted, so the valid indexes are 0 and 1.
    EXPECT_EQ(qbuf(fd, 2), -EINVAL);
    EXPECT_EQ(qbuf(fd, 0), 0);
    EXPECT_EQ(qbuf(fd, 0), -EINVAL);  // already with the driver
    q = buffer(0);
    // The memory type must be the one that REQBUFS was called with, here MMAP.
    q.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(call(fd, VIDIOC_QBUF, &q), -EINVAL);
    EXPECT_EQ(stream(fd, true), 0);
    EXPECT_EQ(stream(fd, true), 0);  // already on: fine
    EXPECT_EQ(reqbufs(fd, 4), -EBUSY);
    // The stream is on and buffer 0 is queued, but the clock has not moved, so the answer is
    // EAGAIN for "not yet" and no longer the EINVAL seen before streaming.
    EXPECT_EQ(dqbuf(fd, &b), -EAGAIN);
    EXPECT_EQ(call(fd, 0xdeadbeef, &b), -ENOTTY);
    bus_->close(fd);
}

// Frames come by the clock into the oldest queued buffer; with none queued
// a frame is lost, and the sequence number shows the gap.
TEST_F(Emulator, FramesByTheClock_LostWhenNoBufferIsQueued) {
    make("[camera]\n");
    const int fd = open();
    auto maps = startStream(fd, 2);
    // The clock has not moved since STREAMON inside startStream(), so this is the moment the
    // stream began and the first frame is due one period later.
    const int64_t on = now_;
    v4l2_buffer b;
    EXPECT_EQ(dqbuf(fd, &b), -EAGAIN);
    EXPECT_EQ(bus_->pollEvents(fd), 0);
    advance(4);  // frames 0 and 1 fill the buffers, 2 and 3 are lost
    EXPECT_EQ(bus_->pollEvents(fd), POLLIN | POLLRDNORM);
    ASSERT_EQ(dqbuf(fd, &b), 0);
    EXPECT_EQ(b.sequence, 0u);
    EXPECT_EQ(b.index, 0u);
    EXPECT_EQ(b.bytesused, 160u * 120 * 2);
    EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_ERROR);
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
    const int64_t stamp = b.timestamp.tv_sec * 1000000000LL + b.timestamp.tv_usec * 1000LL;
    // The timestamp has whole microseconds. The first frame is due at 1033333333 ns and is
    // reported as 1033333000, a loss of 333 ns, hence a tolerance of 1000. The clock is already
    // three periods further on, so this also shows that a frame keeps its own time.
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(on + kPeriod), 1000);
    ASSERT_EQ(dqbuf(fd, &b), 0);
    EXPECT_EQ(b.sequence, 1u);
    EXPECT_EQ(dqbuf(fd, &b), -EAGAIN);
    // Everything is with the program now: poll says so at once.
    EXPECT_EQ(bus_->pollEvents(fd), POLLERR);
    EXPECT_EQ(qbuf(fd, 1), 0);
    advance(1);
    ASSERT_EQ(dqbuf(fd, &b), 0);
    // Frames 2 and 3 found no queued buffer but still used up their numbers, so the next one
    // delivered is 4. It lands in buffer 1, the one buffer queued again.
    EXPECT_EQ(b.sequence, 4u);
    EXPECT_EQ(b.index, 1u);
    EXPECT_EQ(stream(fd, false), 0);
    EXPECT_EQ(bus_->pollEvents(fd), POLLERR);
    unmap(maps);
    bus_->close(fd);
}

// Every knob of a faulty frame, as the program receives it.
TEST_F(Emulator, FaultyFramesArriveAsUvcvideoDeliversThem) {
    // A short YUYV frame carries the error flag because its size is known in advance. A short
    // MJPEG frame does not, since a compressed frame may have any length; the program can tell by
    // the missing end marker.
    struct Case {
        const char* config;
        uint32_t fourcc;
        bool error, empty, truncated;
    } cases[] = {
        {"error_every = 1", V4L2_PIX_FMT_YUYV, true, false, false},
        {"empty_every = 1", V4L2_PIX_FMT_YUYV, false, true, false},
        {"truncate_every = 1", V4L2_PIX_FMT_YUYV, true, false, true},
        {"truncate_every = 1", V4L2_PIX_FMT_MJPEG, false, false, true},
        {"error_every = 0", V4L2_PIX_FMT_MJPEG, false, false, false},
    };
    for (const Case& c : cases) {
        make(std::string("[camera]\nformat = YUYV 320x240\nformat = MJPEG 320x240\n") + c.config +
             "\n");
        const int fd = open();
        auto maps = startStream(fd, 1, c.fourcc, 320, 240);
        advance(1);
        v4l2_buffer b;
        ASSERT_EQ(dqbuf(fd, &b), 0);
        EXPECT_EQ(static_cast<bool>(b.flags & V4L2_BUF_FLAG_ERROR), c.error) << c.config;
        EXPECT_EQ(b.bytesused == 0, c.empty) << c.config;
        // There is one buffer in this stream, so the frame must be in the first mapping.
        const uint8_t* p = maps[0];
        if (c.fourcc == V4L2_PIX_FMT_MJPEG) {
            // Ensures that the bytes read below for the end marker lie within the frame and apart
            // from the start marker.
            ASSERT_GT(b.bytesused, 4u);
            EXPECT_EQ(p[0], 0xFF);
            EXPECT_EQ(p[1], 0xD8);
            // A complete JPEG starts with FF D8 and ends with FF D9; truncation cuts off the end
            // and leaves the start.
            const bool endMarker = p[b.bytesused - 2] == 0xFF && p[b.bytesused - 1] == 0xD9;
            EXPECT_EQ(endMarker, !c.truncated) << c.config;
        } else if (!c.empty) {
            // A full frame has 153600 bytes. The empty case is kept out of this check because 0
            // bytes would count as truncated too.
            EXPECT_EQ(b.bytesused < 320u * 240 * 2, c.truncated) << c.config;
        }
        EXPECT_EQ(stream(fd, false), 0);
        unmap(maps);
        bus_->close(fd);
    }
}

// YUYV is BT.601 limited range: black 16, white 235, neutral chroma 128.
TEST_F(Emulator, YuyvLevelsAreLimitedRange) {
    // Four pixels: black, white, red, red. YUYV stores two pixels as Y Cb Y Cr with one shared
    // chroma pair, so black and white together stay neutral, and red is given twice to keep
    // another colour out of its chroma. Red therefore fills bytes 4 to 7, with Cb at 5 and Cr at
    // 7.
    const uint8_t rgb[] = {0, 0, 0, 255, 255, 255, 255, 0, 0, 255, 0, 0};
    uint8_t limited[8], full[8];
    rgbToYuyv(rgb, 4, 1, true, limited);
    rgbToYuyv(rgb, 4, 1, false, full);
    EXPECT_EQ(limited[0], 16);
    EXPECT_EQ(limited[2], 235);
    EXPECT_NEAR(limited[1], 128, 1);
    EXPECT_NEAR(limited[3], 128, 1);
    EXPECT_NEAR(limited[4], 82, 1);  // red: Y 82, Cb 90, Cr 240
    EXPECT_NEAR(limited[5], 90, 1);
    EXPECT_NEAR(limited[7], 240, 1);
    EXPECT_EQ(full[0], 0);
    EXPECT_EQ(full[2], 255);
    EXPECT_NEAR(full[7], 255, 1);
}

TEST_F(Emulator, MjpegIsBaselineJpegWithHalfWidthChroma) {
    std::vector<uint8_t> rgb;
    Stamp s;
    renderRgb(s, 320, 240, rgb);
    const std::vector<uint8_t> jpeg = encodeJpeg(rgb.data(), 320, 240);
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    // libjpeg needs the error manager in place before the decompressor is created. The standard
    // one ends the process on a fatal error, so a broken stream would stop the test program, not
    // merely fail this test.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
    EXPECT_EQ(d.image_width, 320u);
    EXPECT_EQ(d.num_components, 3);
    // Luma sampled 2x1 against chroma 1x1 is 4:2:2: chroma has half the width and the full height,
    // the same layout as in YUYV.
    EXPECT_EQ(d.comp_info[0].h_samp_factor, 2);
    EXPECT_EQ(d.comp_info[0].v_samp_factor, 1);
    EXPECT_EQ(d.comp_info[1].h_samp_factor, 1);
    EXPECT_EQ(d.comp_info[1].v_samp_factor, 1);
    jpeg_destroy_decompress(&d);
}

// Without its Huffman tables the frame still decodes (with the standard
// tables), as decoders of camera Motion-JPEG must.
TEST_F(Emulator, MjpegWithoutHuffmanTablesStillDecodes) {
    std::vector<uint8_t> rgb;
    Stamp s;
    renderRgb(s, 64, 48, rgb);
    std::vector<uint8_t> jpeg = encodeJpeg(rgb.data(), 64, 48);
    const size_t before = jpeg.size();
    dropHuffmanTables(jpeg);
    EXPECT_LT(jpeg.size(), before);
    bool dht = false;
    // FF C4 marks a Huffman table segment. Within the compressed image data an FF byte is followed
    // by 00 or a restart marker, so the picture itself cannot produce this pair.
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) dht |= jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4;
    EXPECT_FALSE(dht);
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
    jpeg_start_decompress(&d);
    std::vector<uint8_t> row(64 * 3);
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&d, &p, 1);  // the top row: the red bar first
    // Pixel 3 of the row, as red, green and blue at bytes 9, 10 and 11. The limits are wide
    // because JPEG is lossy.
    EXPECT_GT(row[3 * 3], 200);
    EXPECT_LT(row[3 * 3 + 1], 60);
    // One of 48 rows was read. jpeg_finish_decompress() would raise an error with rows
    // outstanding, so the decoding is aborted before the object is destroyed.
    jpeg_abort_decompress(&d);
    jpeg_destroy_decompress(&d);
}

// The stamp survives the trip through the pattern at the grid's own size.
TEST_F(Emulator, StampReadsBackFromThePattern) {
    // The values cover no bits, the lowest bit, both end bits, all bits and a mixed pattern, so a
    // lost, shifted or reversed bit shows.
    for (uint16_t t : {0, 1, 0x8001, 0xFFFF, 12345}) {
        Stamp s;
        s.timeMs = t;
        // The XOR makes the sequence differ from the time, 0 giving 0x5A5A and 0xFFFF giving
        // 0xA5A5, so swapped fields would be noticed. The camera number takes the low four bits,
        // for example 9 for 12345.
        s.sequence = static_cast<uint16_t>(t ^ 0x5A5A);
        s.camera = static_cast<uint8_t>(t & 0xF);
        std::vector<uint8_t> rgb;
        // Drawn at the grid's size, a cell is one pixel, so the reader below can turn column and
        // row straight into a byte offset without scaling.
        renderRgb(s, kGridW, kGridH, rgb);
        Stamp back;
        ASSERT_TRUE(
            readStamp([&](int c, int r, int ch) { return rgb[(r * kGridW + c) * 3 + ch]; }, &back));
        EXPECT_EQ(back.timeMs, s.timeMs);
        EXPECT_EQ(back.sequence, s.sequence);
        EXPECT_EQ(back.camera, s.camera);
    }
    Stamp faulty;
    // A pattern drawn as faulty must be rejected by the reader, not come back as a plausible
    // stamp.
    faulty.faulty = true;
    std::vector<uint8_t> rgb;
    renderRgb(faulty, kGridW, kGridH, rgb);
    Stamp back;
    EXPECT_FALSE(
        readStamp([&](int c, int r, int ch) { return rgb[(r * kGridW + c) * 3 + ch]; }, &back));
}

// A disconnect: ENODEV on the handle, POLLERR|POLLHUP, the nodes gone from
// /dev and sysfs; a replug is a new device, on the same or another node.
TEST_F(Emulator, UnplugAndReplug) {
    make("[camera]\n");
    EXPECT_TRUE(exists("/dev/video0"));
    EXPECT_TRUE(exists("/dev/video1"));
    EXPECT_TRUE(exists("/sys/class/video4linux/video0/name"));
    EXPECT_TRUE(exists("/dev/v4l/by-path/pci-0000:00:14.0-usb-0:1:1.0-video-index0"));
    const int fd = open();
    auto maps = startStream(fd, 2);
    std::string error;
    ASSERT_TRUE(bus_->command("unplug 0", &error)) << error;
    EXPECT_EQ(bus_->pollEvents(fd), POLLERR | POLLHUP | POLLPRI);
    v4l2_buffer b;
    EXPECT_EQ(dqbuf(fd, &b), -ENODEV);
    v4l2_capability c{};
    EXPECT_EQ(call(fd, VIDIOC_QUERYCAP, &c), -ENODEV);
    EXPECT_EQ(bus_->mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
    // The comparison holds by itself; what counts is that reading the mapped memory after the
    // unplug does not crash the program.
    EXPECT_EQ(maps[0][0], maps[0][0]);  // mappings stay readable
    EXPECT_FALSE(exists("/dev/video0"));
    EXPECT_FALSE(exists("/sys/class/video4linux/video0"));
    EXPECT_FALSE(exists("/dev/v4l/by-path/pci-0000:00:14.0-usb-0:1:1.0-video-index0"));
    // The node file has gone with the camera, so opening fails with ENOENT, while the handle
    // already open reports ENODEV.
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(errno, ENOENT);

    // The first number is the camera and the second the node for its video part; the metadata node
    // follows it, so 4 brings 5 as well.
    ASSERT_TRUE(bus_->command("replug 0 4", &error)) << error;
    EXPECT_TRUE(exists("/dev/video4"));
    EXPECT_TRUE(exists("/dev/video5"));
    EXPECT_FALSE(exists("/dev/video0"));
    EXPECT_EQ(call(fd, VIDIOC_QUERYCAP, &c), -ENODEV);  // the old handle stays dead
    const int again = open(4);
    ASSERT_GE(again, 0);
    EXPECT_EQ(setFormat(again, V4L2_PIX_FMT_YUYV, 160, 120), 0);  // a fresh device
    EXPECT_FALSE(bus_->command("replug 0", &error));              // already there
    unmap(maps);
    bus_->close(fd);
    bus_->close(again);
    // The counts return to zero only after the old mappings and both handles are released,
    // including the handle to the device that was pulled out.
    EXPECT_NE(bus_->exitReport().find("open_descriptors 0\nmapped_buffers 0\n"), std::string::npos);
}

// A camera whose nodes outlive it (a loopback device, PipeWire's V4L2
// layer): what is open fails as after an unplug, but the node files stay
// untouched, so no watcher hears of it, and a new open is refused with
// ENODEV; it comes back on those nodes alone, again without a change to them.
TEST_F(Emulator, UnplugWithTheNodesStaying) {
    make("[camera]\n");
    // Gives the inode number, or 0 if the path does not exist. Comparing it before and after
    // serves to show that the file was left in place, which a plain existence check could not.
    auto inode = [&](const std::string& path) {
        struct stat st {};
        return lstat((root_ + path).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t dev = inode("/dev/video0"), sys = inode("/sys/class/video4linux/video0/name");
    ASSERT_NE(dev, 0u);
    const int fd = open();
    auto maps = startStream(fd, 2);
    std::string error;
    // An unknown word is refused and the camera stays plugged in, as the command that follows
    // still succeeds.
    EXPECT_FALSE(bus_->command("unplug 0 later", &error));
    ASSERT_TRUE(bus_->command("unplug 0 stay", &error)) << error;
    EXPECT_EQ(bus_->pollEvents(fd), POLLERR | POLLHUP | POLLPRI);
    v4l2_buffer b;
    EXPECT_EQ(dqbuf(fd, &b), -ENODEV);
    EXPECT_EQ(inode("/dev/video0"), dev);
    EXPECT_EQ(inode("/sys/class/video4linux/video0/name"), sys);
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(open(1), -1);
    EXPECT_EQ(errno, ENODEV);
    // No camera was ever on node 4, so ENOENT here sets a missing node apart from the ENODEV of a
    // node whose camera is away.
    EXPECT_EQ(open(4), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_FALSE(bus_->command("replug 0 4", &error));  // its nodes are where it comes back
    ASSERT_TRUE(bus_->command("replug 0", &error)) << error;
    EXPECT_EQ(inode("/dev/video0"), dev);
    EXPECT_EQ(inode("/sys/class/video4linux/video0/name"), sys);
    const int again = open();
    ASSERT_GE(again, 0);
    EXPECT_EQ(setFormat(again, V4L2_PIX_FMT_YUYV, 160, 120), 0);  // a fresh device
    v4l2_capability c{};
    EXPECT_EQ(call(fd, VIDIOC_QUERYCAP, &c), -ENODEV);  // the old handle stays dead
    unmap(maps);
    bus_->close(fd);
    bus_->close(again);
    // An ordinary unplug after it takes the nodes away as ever.
    ASSERT_TRUE(bus_->command("unplug 0", &error)) << error;
    EXPECT_FALSE(exists("/dev/video0"));
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Emulator, ExitReportCountsWhatWasLeft) {
    make("[camera]\n");
    const int fd = open();
    auto maps = startStream(fd, 2);
    // Taken while the handle is open and both buffers are mapped; the report can be read at any
    // time and does not release anything.
    const std::string report = bus_->exitReport();
    EXPECT_NE(report.find("open_descriptors 1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("mapped_buffers 2\n"), std::string::npos) << report;
    unmap(maps);
    bus_->close(fd);
}

// A stall: streaming, buffers queued, no frames. What clears it is a knob.
TEST_F(Emulator, StallClearsAsConfigured) {
    for (const char* clears : {"restart", "reopen"}) {
        make(std::string("[camera]\nstall_after = 2\nstall_clears = ") + clears + "\n");
        int fd = open();
        auto maps = startStream(fd, 4);
        // Six frame times pass with four buffers queued, so a shortage of buffers cannot be why
        // just two frames arrive.
        for (int i = 0; i < 6; ++i) advance(1);
        v4l2_buffer b;
        int got = 0;
        while (dqbuf(fd, &b) == 0) ++got;
        EXPECT_EQ(got, 2) << clears;
        // Buffers 0 and 1 were dequeued above and go back; 2 and 3 are still with the driver.
        // Queueing works during a stall, which is part of what makes it hard for a program to
        // notice.
        for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(qbuf(fd, i), 0);
        EXPECT_EQ(stream(fd, false), 0);
        // STREAMOFF hands every buffer back to the program, so all four have to be queued again
        // before the restart.
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(qbuf(fd, i), 0);
        EXPECT_EQ(stream(fd, true), 0);
        advance(2);
        const bool restartHelped = dqbuf(fd, &b) == 0;
        EXPECT_EQ(restartHelped, std::string(clears) == "restart");
        if (!restartHelped) {
            EXPECT_EQ(stream(fd, false), 0);
            // The mappings must go before the close: while one remains the file stays open, so the
            // open below would not be the fresh start that clears the stall.
            unmap(maps);
            bus_->close(fd);
            fd = open();
            maps = startStream(fd, 2);
            advance(1);
            EXPECT_EQ(dqbuf(fd, &b), 0) << "a reopen clears it";
        }
        EXPECT_EQ(stream(fd, false), 0);
        unmap(maps);
        bus_->close(fd);
    }
}

// A queue error: EIO from DQBUF and QBUF and POLLERR, until a restart.
TEST_F(Emulator, QueueErrorLastsUntilTheStreamStops) {
    make("[camera]\n");
    const int fd = open();
    auto maps = startStream(fd, 2);
    advance(1);
    std::string error;
    ASSERT_TRUE(bus_->command("error 0", &error)) << error;
    v4l2_buffer b;
    // A filled frame is already waiting from the advance above, yet the queue error comes first.
    EXPECT_EQ(dqbuf(fd, &b), -EIO);
    EXPECT_EQ(bus_->pollEvents(fd), POLLERR);
    EXPECT_EQ(stream(fd, false), 0);
    // Both buffers can be queued, even the one that held the undelivered frame, because STREAMOFF
    // returned them.
    EXPECT_EQ(qbuf(fd, 0), 0);
    EXPECT_EQ(qbuf(fd, 1), 0);
    EXPECT_EQ(stream(fd, true), 0);
    advance(1);
    EXPECT_EQ(dqbuf(fd, &b), 0);
    EXPECT_EQ(stream(fd, false), 0);
    unmap(maps);
    bus_->close(fd);
}

TEST_F(Emulator, ControlsClampMenusAndInactiveOnes) {
    make("[camera]\n");
    const int fd = open();
    // Enumerated in ascending id order.
    std::vector<uint32_t> ids;
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (call(fd, VIDIOC_QUERYCTRL, &q) == 0) {
        ids.push_back(q.id);
        if (q.id == V4L2_CID_EXPOSURE_ABSOLUTE) {
            EXPECT_TRUE(q.flags & V4L2_CTRL_FLAG_INACTIVE);  // auto exposure is on
        }
        // The id that came back, with the flag set again, asks for the next higher one. After the
        // last control the call fails and ends the loop.
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    ASSERT_GE(ids.size(), 10u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    v4l2_query_ext_ctrl e{};
    // With no id besides the flags, the search starts from the beginning, so the extended call
    // must find the same first control as the loop did.
    e.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    EXPECT_EQ(call(fd, VIDIOC_QUERY_EXT_CTRL, &e), 0);
    EXPECT_EQ(e.id, ids.front());

    // The rows run in order against one camera and build on each other: white balance and exposure
    // are refused with EACCES until a row in between turns their automatic mode off. For a refused
    // row, stored is the value that was there before. Exposure mode 0 lies in range but is not
    // offered, giving EINVAL, while 4 lies beyond the range, giving ERANGE.
    struct Set {
        uint32_t id;
        int32_t value;
        int result;
        int32_t stored;
    } sets[] = {
        {V4L2_CID_BRIGHTNESS, 100, 0, 64},  // clamped
        {V4L2_CID_BRIGHTNESS, -100, 0, -64},
        {V4L2_CID_WHITE_BALANCE_TEMPERATURE, 4604, -EACCES, 4600},  // auto white balance on
        {V4L2_CID_AUTO_WHITE_BALANCE, 0, 0, 0},
        {V4L2_CID_WHITE_BALANCE_TEMPERATURE, 4604, 0, 4600},  // rounded to the step
        {V4L2_CID_EXPOSURE_ABSOLUTE, 300, -EACCES, 250},
        {V4L2_CID_EXPOSURE_AUTO, 0, -EINVAL, 3},  // not a mode this camera has
        {V4L2_CID_EXPOSURE_AUTO, 4, -ERANGE, 3},
        {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL, 0, V4L2_EXPOSURE_MANUAL},
        {V4L2_CID_EXPOSURE_ABSOLUTE, 5000, 0, 2047},
        {0x00981234, 1, -EINVAL, 0},
    };
    for (const Set& s : sets) {
        v4l2_control c{s.id, s.value};
        EXPECT_EQ(call(fd, VIDIOC_S_CTRL, &c), s.result) << std::hex << s.id;
        c = {s.id, 0};
        // The unknown id in the last row fails here as well, so its stored value is not compared.
        if (call(fd, VIDIOC_G_CTRL, &c) == 0) {
            EXPECT_EQ(c.value, s.stored) << std::hex << s.id;
        }
    }
    v4l2_querymenu m{};
    m.id = V4L2_CID_EXPOSURE_AUTO;
    m.index = 0;
    // A menu may have gaps: index 0 is refused although 1 exists, so a program listing the entries
    // must skip a failure and go on to the maximum.
    EXPECT_EQ(call(fd, VIDIOC_QUERYMENU, &m), -EINVAL);
    m.index = 1;
    ASSERT_EQ(call(fd, VIDIOC_QUERYMENU, &m), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(m.name), "Manual Mode");
    bus_->close(fd);
}

TEST_F(Emulator, InjectedFailuresAndSlowCalls) {
    // A count after the error limits it: S_FMT fails twice and then works. STREAMON has no count
    // and fails until the setting is changed.
    make("[camera]\nfail = S_FMT:EBUSY:2 STREAMON:ENOSPC\nslow = QUERYCAP:150\n");
    const int fd = open();
    EXPECT_EQ(setFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120), -EBUSY);
    EXPECT_EQ(setFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120), -EBUSY);
    EXPECT_EQ(setFormat(fd, V4L2_PIX_FMT_YUYV, 160, 120), 0);
    EXPECT_EQ(reqbufs(fd, 2), 0);
    EXPECT_EQ(stream(fd, true), -ENOSPC);
    EXPECT_EQ(stream(fd, true), -ENOSPC);
    std::string error;
    // An empty list removes the injected failures from the running camera, so the same handle can
    // start the stream without being reopened.
    ASSERT_TRUE(bus_->command("set 0 fail = ", &error)) << error;
    EXPECT_EQ(stream(fd, true), 0);
    // Measured with the real clock, because a slow call really delays its caller; now_ does not
    // move during it.
    const auto t0 = std::chrono::steady_clock::now();
    v4l2_capability c{};
    EXPECT_EQ(call(fd, VIDIOC_QUERYCAP, &c), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    EXPECT_EQ(stream(fd, false), 0);
    bus_->close(fd);
}

TEST_F(Emulator, OpenRefusedByTheKnob) {
    make("[camera]\nopen_errno = EACCES\n");
    EXPECT_EQ(open(), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(Emulator, ConfigErrorsNameTheLine) {
    Config c;
    std::string error;
    EXPECT_FALSE(parseConfig("[camera]\ncard = x\nformat = NV12 64x48\n", &c, &error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
    Config d;
    EXPECT_FALSE(parseConfig("colour = blue\n", &d, &error));
    Config e;
    EXPECT_FALSE(parseConfig("[camera]\nfail = STREAMON:EWHATEVER\n", &e, &error));
    Config f;
    // A camera without a node setting gets one by default, 0 for the first. The metadata node
    // follows the video node, so setting 6 gives 7, and the second camera also has its own port
    // number in the bus name.
    ASSERT_TRUE(parseConfig("[camera]\n[camera]\nnode = 6\n", &f, &error)) << error;
    EXPECT_EQ(f.cameras[0].node, 0);
    EXPECT_EQ(f.cameras[0].metaNode, 1);
    EXPECT_EQ(f.cameras[1].node, 6);
    EXPECT_EQ(f.cameras[1].metaNode, 7);
    EXPECT_EQ(f.cameras[1].busInfo, "usb-0000:00:14.0-2");
}

}  // namespace
