// The program's own diagnostics: one line each, outside text made harmless.
#include "platform/desktop/report.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/program_name.h"
#include "testing/seams.h"

namespace {

std::vector<std::string> gLines;
void collect(const std::string& line) {
    gLines.push_back(line);
}

struct Reports : ::testing::Test {
    void SetUp() override {
        gLines.clear();
        platform::setReportSinkForTesting(collect);
    }
    void TearDown() override {
        platform::setProgramName("glyphcam");
        platform::setReportSinkForTesting(nullptr);
        platform::setReportVerboseForTesting(-1);
    }
};

TEST_F(Reports, OneLinePrefixedWithTheProgramName) {
    platform::report("camera \"%s\": cannot open: %s", "A\nB", "Permission denied");
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0], "glyphcam: camera \"A B\": cannot open: Permission denied");
    // A program that never names itself goes by its executable's name.
    platform::setProgramName(nullptr);
    platform::report("x");
    platform::setProgramName("my sketch");
    platform::report("y");
    ASSERT_EQ(gLines.size(), 3u);
    EXPECT_EQ(gLines[1], std::string(program_invocation_short_name) + ": x");
    EXPECT_EQ(gLines[2], "my sketch: y");
}

TEST_F(Reports, ALineTooLongIsCutBetweenCharacters) {
    // Two-byte characters from the first byte on: the buffer's last byte
    // would be the first half of one.
    std::string text;
    while (text.size() < 2000) text += "\xc3\xa9";
    platform::report("%s", text.c_str());
    ASSERT_EQ(gLines.size(), 1u);
    const std::string& line = gLines[0];
    EXPECT_EQ(line.substr(0, 10), "glyphcam: ");
    EXPECT_GT(line.size(), 1000u);
    EXPECT_EQ(line.substr(10), text.substr(0, line.size() - 10)) << "cut inside a character";
    EXPECT_EQ((line.size() - 10) % 2, 0u) << "cut inside a character";
}

TEST_F(Reports, VerboseOnlyWhenAskedFor) {
    platform::setReportVerboseForTesting(0);
    platform::reportVerbose("format %d", 1);
    platform::setReportVerboseForTesting(1);
    platform::reportVerbose("format %d", 2);
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_EQ(gLines[0], "glyphcam: format 2");
}

// A held line is told when asked for (in order, through an outer hold),
// else only in verbose mode; other threads are never held.
TEST_F(Reports, HeldLinesArePrintedOnlyWhenAskedForOrVerbose) {
    platform::setReportVerboseForTesting(0);
    {
        platform::HeldReports dropped;
        platform::report("busy");
        std::thread([] { platform::report("from the worker"); }).join();
    }
    {
        platform::HeldReports outer;
        platform::report("a");
        {
            platform::HeldReports inner;
            platform::report("b");
            inner.print();
        }
        platform::report("c");
        EXPECT_EQ(gLines, (std::vector<std::string>{"glyphcam: from the worker"}));
        outer.print();
    }
    platform::report("d");
    EXPECT_EQ(gLines, (std::vector<std::string>{"glyphcam: from the worker", "glyphcam: a",
                                                "glyphcam: b", "glyphcam: c", "glyphcam: d"}));
    gLines.clear();
    platform::setReportVerboseForTesting(1);
    {
        platform::HeldReports dropped;
        platform::report("busy");
        dropped.end();
        platform::report("after the hold");
    }
    EXPECT_EQ(gLines, (std::vector<std::string>{"glyphcam: after the hold", "glyphcam: busy"}));
}

std::vector<std::string> gNotices;
void collectNotice(platform::Notice notice, const std::string& line) {
    gNotices.push_back(std::to_string(static_cast<unsigned>(notice)) + " " + line);
}

// A line with a cause goes to the notice sink as it is printed: never one
// without a cause, nor a held line that is dropped or shown only because
// the output is verbose (another way worked; it asks nothing of the user).
TEST_F(Reports, LinesWithACauseReachTheNoticeSinkWhenPrinted) {
    using platform::Notice;
    struct Case {
        const char* what;
        void (*say)();
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {"no cause", [] { platform::report("plain"); }, {}},
        {"a cause",
         [] { platform::reportNotice(Notice::CameraBusy, "busy %d", 1); },
         {"4 glyphcam: busy 1"}},
        {"held, dropped",
         [] {
             platform::HeldReports held;
             platform::reportNotice(Notice::CameraBusy, "busy");
         },
         {}},
        {"held, printed",
         [] {
             platform::HeldReports held;
             platform::reportNotice(Notice::CameraDenied, "denied");
             held.print();
         },
         {"3 glyphcam: denied"}},
        {"held, verbose",
         [] {
             platform::setReportVerboseForTesting(1);
             platform::HeldReports held;
             platform::reportNotice(Notice::CameraBusy, "busy");
         },
         {}},
    };
    platform::setNoticeSink(collectNotice);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gNotices.clear();
        platform::setReportVerboseForTesting(0);
        c.say();
        EXPECT_EQ(gNotices, c.notices);
    }
    platform::setNoticeSink(nullptr);
}

TEST(QuoteForReport, EscapesControlBytesAndCutsOnCharacterBoundaries) {
    struct Case {
        std::string in;
        size_t limit;
        std::string out;
    } cases[] = {
        {"plain", 80, "plain"},
        {"\x1b[31mred\x1b[0m", 80, "\\x1b[31mred\\x1b[0m"},
        {"a\tb\\c\r\n\x7f", 80, "a\\tb\\\\c\\r\\n\\x7f"},
        {std::string(100, 'x'), 80, std::string(80, 'x') + "..."},
        // "é" is two bytes: a cut after its first byte backs off before it.
        {"ab\xc3\xa9z", 3, "ab..."},
        {"ab\xc3\xa9z", 4, "ab\xc3\xa9..."},
        // C1 controls (CSI as U+009B) and bytes that are not UTF-8 at all
        // never reach the terminal raw; other text passes as it is.
        {"a\xc2\x9b"
         "31mb",
         80, "a\\xc2\\x9b31mb"},
        {"\x9b\xff\xc3(", 80, "\\x9b\\xff\\xc3("},
        {"\xe2\x82\xac \xf0\x9f\x93\xb7", 80, "\xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"\xed\xa0\x80", 80, "\\xed\\xa0\\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::quoteForReport(c.in, c.limit), c.out) << c.in;
}

}  // namespace
