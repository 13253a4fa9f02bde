// The real program on a real X server (Xvfb), framed by a real window manager (openbox) or by
// none: each start is a start of the binary with its own settings folder, each close goes through
// the window manager as a user's close does, the outer frame is read from the window system
// (xwininfo and xprop), and the geometry stored at the close is read from the settings file.

#include "settings/Settings.h"
#include "support/Child.h"
#include "support/Files.h"
#include "support/Polling.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every wait is bounded; the sanitizer build starts slowly on a busy machine.
constexpr auto kStartTimeout = 60s;
constexpr auto kToolTimeout = 20s;
// The frame counts as placed once it has stayed the same this long.
constexpr auto kSettled = 600ms;
constexpr auto kPollInterval = 25ms;
constexpr int kTolerance = 2;

struct TRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const TRect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TRect& r) {
    return out << "(" << r.x << "," << r.y << " " << r.width << "x" << r.height << ")";
}

bool near(const TRect& a, const TRect& b) {
    return std::abs(a.x - b.x) <= kTolerance && std::abs(a.y - b.y) <= kTolerance &&
           std::abs(a.width - b.width) <= kTolerance && std::abs(a.height - b.height) <= kTolerance;
}

std::string tail(const fs::path& file) {
    const std::string text = vellumark::testing::readFile(file);
    constexpr std::size_t kKeep = 3000;
    return "--- " + file.filename().string() + " ---\n" +
           (text.size() > kKeep ? text.substr(text.size() - kKeep) : text);
}

// --- processes -----------------------------------------------------------------------------

using environment = std::vector<std::pair<std::string, std::optional<std::string>>>;
using vellumark::testing::pollUntil;
using vellumark::testing::TChild;
using vellumark::testing::TChildSetup;

// A program that logs standard output and error to log, with the environment changed by env
// (nullopt unsets a variable) and passFd as its descriptor 3; it dies with the test program, and
// is stopped when it goes out of scope: SIGTERM, then SIGKILL.
TChildSetup logging(std::vector<std::string> argv, const environment& env, const fs::path& log,
                    int passFd = -1) {
    return TChildSetup{.argv = std::move(argv),
                       .env = env,
                       .outputFile = log.string(),
                       .errorsToOutput = true,
                       .passFd = passFd,
                       .dieWithTest = true,
                       .stopSignal = SIGTERM};
}

bool running(TChild& process) {
    return process.started() && !process.exitStatus();
}

// The standard output of a short-lived tool, nullopt if it fails or overruns its time.
std::optional<std::string> output(const std::vector<std::string>& argv) {
    // The tools' complaints go into the output too; the parsers look for their own lines.
    TChild tool({.argv = argv, .errorsToOutput = true, .dieWithTest = true});
    if (tool.wait(kToolTimeout) != 0 || tool.killedBySignal())
        return std::nullopt;
    return tool.output();
}

// --- the X server --------------------------------------------------------------------------

std::string hex(xcb_window_t window) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", window);
    return text;
}

// The window's outer frame as the window system reports it: xwininfo gives the client area,
// the window manager's _NET_FRAME_EXTENTS (left, right, top, bottom) the frame around it.
struct TFrame {
    TRect outer;
    std::array<int, 4> extents{};
    bool operator==(const TFrame&) const = default;
};

std::optional<TFrame> frameOf(const std::string& display, xcb_window_t window) {
    const auto info = output({"xwininfo", "-display", display, "-id", hex(window)});
    const auto property = output({"xprop", "-display", display, "-id", hex(window), "_NET_FRAME_EXTENTS"});
    if (!info || !property)
        return std::nullopt;
    auto field = [&](const char* name) -> std::optional<int> {
        std::smatch match;
        if (!std::regex_search(*info, match, std::regex(std::string(name) + R"(:\s+(-?\d+))")))
            return std::nullopt;
        return std::stoi(match[1]);
    };
    const auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
    const auto width = field("Width"), height = field("Height");
    if (!x || !y || !width || !height)
        return std::nullopt;
    TFrame frame;
    std::smatch match;
    if (std::regex_search(*property, match, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) {
        for (std::size_t i = 0; i < 4; ++i)
            frame.extents[i] = std::stoi(match[i + 1]);
    } else if (property->find("not found") == std::string::npos) {
        return std::nullopt; // no frame is "not found"; anything else is a failed read
    }
    const auto [left, right, top, bottom] = frame.extents;
    frame.outer = {*x - left, *y - top, *width + left + right, *height + top + bottom};
    return frame;
}

// Xvfb on a display number of its own, with a 1024 x 768 screen.
class TXServer {
public:
    explicit TXServer(const fs::path& dir) : m_dir(dir) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_server.emplace(
            logging({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                    environment{}, dir / "xvfb.log", fds[1]));
        close(fds[1]);
        std::string number;
        const auto deadline = Clock::now() + kStartTimeout;
        while (running(*m_server) && Clock::now() < deadline && number.find('\n') == std::string::npos) {
            pollfd readable{fds[0], POLLIN, 0};
            if (poll(&readable, 1, 100) <= 0)
                continue;
            char buffer[16];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, std::size_t(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos)
            return;
        m_display = ":" + number.substr(0, number.find('\n'));
        m_connection = xcb_connect(m_display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~TXServer() {
        m_windowManager.reset();
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    bool ready() const { return m_root != 0; }
    const std::string& display() const { return m_display; }
    std::string log() const {
        return tail(m_dir / "xvfb.log") + (m_windowManager ? tail(m_dir / "openbox.log") : "");
    }

    // Starts openbox with its default configuration and waits until it manages the screen.
    bool startWindowManager() {
        const fs::path config = m_dir / "openbox-config";
        fs::create_directories(config);
        m_windowManager.emplace(logging({"openbox", "--sm-disable"},
                                        environment{{"DISPLAY", m_display},
                                                    {"XDG_CONFIG_HOME", config.string()},
                                                    {"XDG_CACHE_HOME", config.string()}},
                                        m_dir / "openbox.log"));
        bool managing = false;
        pollUntil(
            [&] {
                managing = !property(m_root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty();
                return managing || !running(*m_windowManager);
            },
            kStartTimeout, kPollInterval);
        return managing;
    }

    // The mapped window of the process with this pid, 0 if none shows up in time.
    xcb_window_t waitForWindow(TChild& process) {
        xcb_window_t window = 0;
        pollUntil(
            [&] {
                window = mappedWindowOf(m_root, std::uint32_t(process.pid()));
                return window != 0 || !running(process);
            },
            kStartTimeout, kPollInterval);
        return window;
    }

    // The frame once it has stopped changing: the program places the window again when the window
    // manager has framed it.
    std::optional<TFrame> settledFrame(xcb_window_t window) {
        std::optional<TFrame> last;
        auto since = Clock::now();
        const bool settled = pollUntil(
            [&] {
                const std::optional<TFrame> frame = frameOf(m_display, window);
                if (frame != last) {
                    last = frame;
                    since = Clock::now();
                    return false;
                }
                return last && Clock::now() - since >= kSettled;
            },
            kStartTimeout, kPollInterval);
        return settled ? last : std::nullopt;
    }

    // A user's close: through the window manager's _NET_CLOSE_WINDOW when there is one (it asks
    // the program with WM_DELETE_WINDOW), else WM_DELETE_WINDOW sent as a window manager would.
    void closeWindow(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        if (m_windowManager) {
            event.type = atom("_NET_CLOSE_WINDOW");
            event.data.data32[0] = XCB_CURRENT_TIME;
            event.data.data32[1] = 2; // a direct action of the user
            xcb_send_event(m_connection, false, m_root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&event));
        } else {
            event.type = atom("WM_PROTOCOLS");
            event.data.data32[0] = atom("WM_DELETE_WINDOW");
            event.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(m_connection, false, window, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&event));
        }
        xcb_flush(m_connection);
    }

private:
    xcb_atom_t atom(const std::string& name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, false, std::uint16_t(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    std::vector<std::uint32_t> property(xcb_window_t window, const std::string& name, xcb_atom_t type) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, false, window, atom(name), type, 0, 64), nullptr);
        std::vector<std::uint32_t> values;
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }

    bool viewable(xcb_window_t window) {
        xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool result = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return result;
    }

    // Depth first: the window manager puts the program's window inside its frame.
    xcb_window_t mappedWindowOf(xcb_window_t parent, std::uint32_t pid) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr);
        if (!tree)
            return 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        std::vector<xcb_window_t> windows(children, children + xcb_query_tree_children_length(tree));
        std::free(tree);
        for (const xcb_window_t window : windows) {
            if (property(window, "_NET_WM_PID", XCB_ATOM_CARDINAL) == std::vector<std::uint32_t>{pid} &&
                viewable(window))
                return window;
            if (const xcb_window_t inner = mappedWindowOf(window, pid))
                return inner;
        }
        return 0;
    }

    fs::path m_dir;
    std::optional<TChild> m_server;
    std::optional<TChild> m_windowManager;
    std::string m_display;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
};

// --- the cases -----------------------------------------------------------------------------

// A stored position with room for the frame, so that nothing of the window is off the screen.
const TRect kStored{100, 50, 500, 300};
const TRect kStrip{0, 580, 1024, 160};
// Smaller than the window's bars ask for.
const TRect kSmall{100, 100, 80, 60};
// The window's design size, where the window system puts it.
const TRect kDesign{0, 0, 620, 426};

struct TCase {
    const char* name;
    bool windowManager;
    int style;
    int starts;
    TRect expected; // the outer frame on the 1024 x 768 screen, and the stored geometry
    // The geometry in the settings file before the first start; none: no settings file.
    std::optional<TRect> stored = kStored;
    // Whether the program places the window; else the window system does, and only the size
    // is expected.
    bool placed = true;
    // A source pane of this height, shown; none: the settings file names none.
    std::optional<int> sourceHeight = std::nullopt;
};

std::ostream& operator<<(std::ostream& out, const TCase& c) {
    return out << c.name;
}

class WindowManagerPlacement : public ::testing::TestWithParam<TCase> {
protected:
    vellumark::testing::TTempFolder m_folder;
    const fs::path m_dir{m_folder.path()};
};

TEST_P(WindowManagerPlacement, OuterFrameIsPlacedAndStored) {
    const TCase& c = GetParam();
    TXServer server(m_dir);
    ASSERT_TRUE(server.ready()) << server.log();
    if (c.windowManager) {
        ASSERT_TRUE(server.startWindowManager()) << server.log();
    }

    const fs::path configHome = m_dir / "config";
    const fs::path ini = configHome / "vellumark" / "Vellumark.ini";
    const fs::path runtime = m_dir / "runtime";
    fs::create_directories(ini.parent_path());
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    if (c.stored) {
        std::ofstream out(ini);
        out << "[Position]\nStyle=" << c.style << "\nLastX=" << c.stored->x << "\nLastY=" << c.stored->y
            << "\nLastWidth=" << c.stored->width << "\nLastHeight=" << c.stored->height << "\n";
        if (c.sourceHeight)
            out << "[View]\nSourcePane=1\nSourceHeight=" << *c.sourceHeight << "\n";
    }
    // The outer frame as expected: where the window system put it, when the program does not
    // place it.
    auto expectedFor = [&c](const TRect& frame) {
        return c.placed ? c.expected : TRect{frame.x, frame.y, c.expected.width, c.expected.height};
    };
    const environment env{{"DISPLAY", server.display()},
                          {"QT_QPA_PLATFORM", "xcb"},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"XDG_CONFIG_HOME", configHome.string()},
                          {"XDG_RUNTIME_DIR", runtime.string()},
                          // Nothing of the user's desktop session: no session bus either.
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_dir / "no-bus").string()}};

    for (int start = 1; start <= c.starts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const fs::path log = m_dir / ("vellumark-" + std::to_string(start) + ".log");
        TChild program(logging({VELLUMARK_BINARY}, env, log));
        ASSERT_TRUE(program.started());
        const xcb_window_t window = server.waitForWindow(program);
        ASSERT_NE(window, 0u) << tail(log) << server.log();
        const std::optional<TFrame> frame = server.settledFrame(window);
        ASSERT_TRUE(frame) << tail(log);
        if (c.windowManager) {
            EXPECT_GT(frame->extents[2], 0) << "openbox did not frame the window";
        } else {
            EXPECT_EQ(frame->extents, (std::array<int, 4>{}));
        }
        const TRect expected = expectedFor(frame->outer);
        EXPECT_TRUE(near(frame->outer, expected))
            << "outer frame " << frame->outer << ", expected " << expected;

        server.closeWindow(window);
        const std::optional<int> status = program.wait(kStartTimeout);
        ASSERT_TRUE(status) << "the program did not end when its window was closed\n" << tail(log);
        ASSERT_TRUE(!program.killedBySignal() && *status == 0) << "exit status " << *status << "\n"
                                                               << tail(log);
        vellumark::TSettings stored;
        vellumark::LoadSettings(stored, ini.string());
        const TRect geometry{stored.LastX, stored.LastY, stored.LastWidth, stored.LastHeight};
        EXPECT_TRUE(near(geometry, expected)) << "stored " << geometry << ", expected " << expected;
        EXPECT_EQ(stored.PositionStyle, c.style);
        // A source pane that the window had to shrink keeps the height it was given.
        if (c.sourceHeight) {
            EXPECT_EQ(stored.SourceHeight, *c.sourceHeight);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Placement, WindowManagerPlacement,
    ::testing::Values(TCase{"LastPositionUnderOpenboxThreeStarts", true, 1, 3, kStored},
                      TCase{"BottomOfScreenUnderOpenbox", true, 2, 1, kStrip},
                      TCase{"LastPositionWithoutWindowManager", false, 1, 2, kStored},
                      TCase{"BottomOfScreenWithoutWindowManager", false, 2, 1, kStrip},
                      // The strip stays as high with a source pane taller than the window.
                      TCase{"BottomOfScreenWithTallSourcePaneUnderOpenbox", true, 2, 2, kStrip, kStored, true,
                            400},
                      TCase{"SmallLastPositionUnderOpenbox", true, 1, 2, kSmall, kSmall},
                      TCase{"SmallLastPositionWithoutWindowManager", false, 1, 2, kSmall, kSmall},
                      TCase{"FirstStartUnderOpenbox", true, 0, 2, kDesign, std::nullopt, false},
                      TCase{"FirstStartWithoutWindowManager", false, 0, 2, kDesign, std::nullopt, false}),
    [](const ::testing::TestParamInfo<TCase>& test) { return std::string(test.param.name); });

} // namespace
