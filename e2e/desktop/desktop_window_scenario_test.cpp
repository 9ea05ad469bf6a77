// The desktop program under Xvfb with the real backend: the window shows the
// embedded UI, a second start only hands over, closing the window stops both
// processes cleanly, and killing the program takes the backend down.

#include <gtest/gtest.h>
// Xlib defines macros (None, Bool, Status) that break GoogleTest: include after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kWindowTitle = "Vellumor - AI 小说创作平台";

extern "C" char** environ;

bool wait_for(const std::function<bool()>& condition, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// Runs `argv` with `env`, output and error into `log`. Returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& log, int extra_fd = -1) {
  std::vector<char*> args;
  for (const std::string& text : argv) args.push_back(const_cast<char*>(text.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& text : env) envp.push_back(const_cast<char*>(text.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (extra_fd >= 0) ::dup2(extra_fd, 3);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` to end; returns its exit code, 128 + signal, or -1 on time-out.
int wait_exit(pid_t pid, int timeout_ms) {
  int status = 0;
  bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> read_nul_list(const fs::path& path) {
  std::string text = read_file(path);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Alive and not a zombie.
bool process_alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Backend processes (by program name) whose environment names `data_dir`.
int backends_using(const fs::path& data_dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto argv = read_nul_list(entry.path() / "cmdline");
    if (argv.empty() || fs::path(argv[0]).filename() != "vellumor-backend" ||
        !process_alive(std::stoi(name))) {
      continue;
    }
    // The backend's own autopilot worker runs the same program: not a second backend.
    if (argv.size() > 1 && argv[1] == "--autopilot-worker") continue;
    for (const std::string& item : read_nul_list(entry.path() / "environ")) {
      if (item == "VELLUMOR_PROD_DATA_DIR=" + data_dir.string()) ++count;
    }
  }
  return count;
}

// The parent of `pid`, or 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Live descendants of `ancestor` whose command name starts with `name`.
std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(id);
    if (read_file(entry.path() / "comm").rfind(name, 0) != 0 || !process_alive(pid)) continue;
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Windows come and go while a test looks at them (the splash, a dialog, the
// page's own): a request about one already gone is answered BadWindow, which
// Xlib's default handler turns into an exit of the whole test program. Those
// answers are the window's absence, which the callers already handle.
int ignore_vanished_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable ||
      error->error_code == BadMatch)
    return 0;
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "X error on request %d: %s\n", error->request_code, text);
  return 0;
}

// An Xvfb server on a display it picks itself, for one test.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& log, const std::string& screen = "1600x1000x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
                 {"PATH=/usr/bin:/bin"}, log, fds[1]);
    ::close(fds[1]);
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
    if (!name_.empty()) display_ = XOpenDisplay(name_.c_str());
    if (display_ != nullptr) XSetErrorHandler(ignore_vanished_windows);
  }
  ~VirtualDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_, 5000);
    }
  }
  const std::string& name() const { return name_; }
  Display* display() const { return display_; }

  // The top-level window with `title`, or 0.
  Window find_window(const std::string& title) const {
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent_return, &children,
                    &count))
      return 0;
    for (unsigned int index = 0; index < count && found == 0; ++index) {
      Atom type;
      int format;
      unsigned long items, remaining;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[index], net_wm_name, 0, 1024, False, utf8, &type,
                             &format, &items, &remaining, &data) == Success &&
          data != nullptr) {
        if (title == reinterpret_cast<char*>(data)) found = children[index];
        XFree(data);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Width and height of the first picture of the window's icon, or {0, 0}.
  std::pair<long, long> icon_size(Window window) const {
    Atom net_wm_icon = XInternAtom(display_, "_NET_WM_ICON", False);
    Atom type;
    int format;
    unsigned long items, remaining;
    unsigned char* data = nullptr;
    std::pair<long, long> size{0, 0};
    if (XGetWindowProperty(display_, window, net_wm_icon, 0, 2, False, XA_CARDINAL, &type, &format,
                           &items, &remaining, &data) == Success &&
        data != nullptr) {
      // Format-32 properties arrive as longs.
      if (format == 32 && items == 2)
        size = {reinterpret_cast<long*>(data)[0], reinterpret_cast<long*>(data)[1]};
      XFree(data);
    }
    return size;
  }

  struct Capture {
    std::size_t colours = 0;   // distinct colours in the window's pixels
    bool boot_splash = false;  // the page's boot splash still covers the window
  };

  // Looks at the window's pixels, saving them as PNG.
  Capture capture(Window window, const fs::path& png) const {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable)
      return {};
    XImage* image =
        XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    // The splash's gradient runs from #0f172a in the top-left corner to
    // #312e81 in the bottom-right one.
    Capture result;
    result.boot_splash =
        near_colour(XGetPixel(image, 0, 0), 0x0f172a) &&
        near_colour(XGetPixel(image, attributes.width - 1, attributes.height - 1), 0x312e81);
    std::set<unsigned long> colours;
    std::vector<guchar> rgb(static_cast<std::size_t>(attributes.width) * attributes.height * 3);
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        unsigned long pixel = XGetPixel(image, x, y);
        colours.insert(pixel);
        guchar* out = &rgb[(static_cast<std::size_t>(y) * attributes.width + x) * 3];
        out[0] = (pixel >> 16) & 0xff;
        out[1] = (pixel >> 8) & 0xff;
        out[2] = pixel & 0xff;
      }
    }
    XDestroyImage(image);
    result.colours = colours.size();
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, attributes.width,
                                 attributes.height, attributes.width * 3, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return result;
  }

  // What the window manager's close button sends.
  void request_close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  static bool near_colour(unsigned long pixel, unsigned long rgb) {
    for (int shift : {0, 8, 16}) {
      int delta =
          static_cast<int>((pixel >> shift) & 0xff) - static_cast<int>((rgb >> shift) & 0xff);
      if (delta < -8 || delta > 8) return false;
    }
    return true;
  }

  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

class DesktopScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_ / "runtime");
    fs::permissions(temp_ / "runtime", fs::perms::owner_all);
    display_ = std::make_unique<VirtualDisplay>(temp_ / "xvfb.log");
    ASSERT_NE(display_->display(), nullptr) << read_file(temp_ / "xvfb.log");
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200 && first_port_ == 0; ++attempt) {
      int base = 12000 + static_cast<int>(random() % 20000);
      if (port_free(base) && port_free(base + 1)) first_port_ = base;
    }
    ASSERT_NE(first_port_, 0);
  }

  void TearDown() override {
    for (pid_t pid : shells_) {
      ::kill(pid, SIGKILL);
      wait_exit(pid, 5000);
    }
  }

  fs::path data_dir() const { return temp_ / "xdg-data/app.vellumor.desktop/data"; }
  fs::path shell_log() const { return temp_ / "shell.log"; }

  std::vector<std::string> shell_env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      for (const char* name :
           {"DISPLAY=", "XDG_", "HOME=", "LOG_FILE=", "VELLUMOR_", "WAYLAND_DISPLAY="}) {
        if (text.rfind(name, 0) == 0) text.clear();
      }
      if (!text.empty()) env.push_back(text);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    for (const std::string& item :
         {"DISPLAY=" + display_->name(), "XDG_RUNTIME_DIR=" + (temp_ / "runtime").string(),
          "XDG_DATA_HOME=" + (temp_ / "xdg-data").string(), "HOME=" + (temp_ / "home").string(),
          "VELLUMOR_DESKTOP_FIRST_PORT=" + std::to_string(first_port_),
          std::string("NO_AT_BRIDGE=1"), std::string("GDK_BACKEND=x11"),
          std::string("LOG_FILE=/replaced/by/the/shell.log"),
          std::string("VELLUMOR_SCENARIO_MARK=kept")}) {
      env.push_back(item);
    }
    return env;
  }

  pid_t start_shell(const fs::path& log, const std::vector<std::string>& extra_env = {}) {
    pid_t pid = spawn({(fs::path(VELLUMOR_BINARY_DIR) / "bin/vellumor").string()},
                      shell_env(extra_env), log);
    shells_.push_back(pid);
    return pid;
  }

  // Waits for the backend to be ready; returns its pid and port from the log.
  std::pair<pid_t, int> wait_backend_ready() {
    std::smatch match;
    const std::regex ready("✅ 后端已就绪，端口: (\\d+)");
    const std::regex started("后端子进程已启动 \\(PID=(\\d+)\\)");
    std::string log;
    bool is_ready = wait_for(
        [&] {
          log = read_file(shell_log());
          return std::regex_search(log, match, ready);
        },
        120000);
    EXPECT_TRUE(is_ready) << log;
    if (!is_ready) return {0, 0};
    int port = std::stoi(match[1]);
    EXPECT_TRUE(std::regex_search(log, match, started)) << log;
    return {static_cast<pid_t>(std::stoi(match[1])), port};
  }

  TempDir temp_;
  std::unique_ptr<VirtualDisplay> display_;
  int first_port_ = 0;
  std::vector<pid_t> shells_;
};

TEST_F(DesktopScenarioTest, ShowsTheUiHandsOverSecondStartsAndClosesCleanly) {
  // The first port of the range is taken: the backend gets the next one.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(first_port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(holder, 1);

  pid_t shell = start_shell(shell_log());
  auto [backend, port] = wait_backend_ready();
  ASSERT_GT(backend, 0);
  EXPECT_EQ(port, first_port_ + 1);

  // Exactly the port argument, and the environment the shell prepares.
  auto argv = read_nul_list("/proc/" + std::to_string(backend) + "/cmdline");
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(fs::path(argv[0]).filename(), "vellumor-backend");
  EXPECT_EQ(argv[1], std::to_string(port));
  auto env = read_nul_list("/proc/" + std::to_string(backend) + "/environ");
  std::set<std::string> env_set(env.begin(), env.end());
  for (const std::string& item :
       {"VELLUMOR_PROD_DATA_DIR=" + data_dir().string(),
        "DRAFTWELL_PROD_DATA_DIR=" + data_dir().string(),
        "LOG_FILE=" + (data_dir() / "logs/vellumor.log").string(), std::string("HF_HUB_OFFLINE=1"),
        std::string("TRANSFORMERS_OFFLINE=1"), std::string("HF_DATASETS_OFFLINE=1"),
        std::string("VELLUMOR_SCENARIO_MARK=kept")}) {
    EXPECT_TRUE(env_set.count(item)) << item;
  }

  // The window shows the mounted application, not just the boot splash
  // (which alone has plenty of colours) nor a blank page.
  Window window = 0;
  ASSERT_TRUE(wait_for([&] { return (window = display_->find_window(kWindowTitle)) != 0; }, 60000));
  EXPECT_EQ(display_->icon_size(window), std::make_pair(32L, 32L));
  const fs::path screenshot = fs::path(VELLUMOR_BINARY_DIR) / "desktop-scenario-window.png";
  VirtualDisplay::Capture shown;
  EXPECT_TRUE(wait_for(
      [&] {
        shown = display_->capture(window, screenshot);
        return !shown.boot_splash && shown.colours > 16;
      },
      60000))
      << "distinct colours: " << shown.colours << ", boot splash: " << shown.boot_splash;

  // A second start hands over and ends with 0; no second backend appears.
  pid_t second = start_shell(temp_ / "second.log");
  EXPECT_EQ(wait_exit(second, 60000), 0) << read_file(temp_ / "second.log");
  EXPECT_EQ(backends_using(data_dir()), 1);

  // Closing the window: the backend is asked to stop, and both end with 0.
  display_->request_close(window);
  EXPECT_EQ(wait_exit(shell, 60000), 0) << read_file(shell_log());
  std::string log = read_file(shell_log());
  EXPECT_NE(log.find("📤 已请求后端优雅关闭 (HTTP 200)"), std::string::npos) << log;
  EXPECT_NE(log.find("✅ 后端已退出: exit status: 0"), std::string::npos) << log;
  EXPECT_FALSE(process_alive(backend));
  ::close(holder);
}

TEST_F(DesktopScenarioTest, KillingTheProgramTakesTheBackendDown) {
  pid_t shell = start_shell(shell_log());
  auto [backend, port] = wait_backend_ready();
  ASSERT_GT(backend, 0);
  EXPECT_EQ(port, first_port_);
  ::kill(shell, SIGKILL);
  EXPECT_EQ(wait_exit(shell, 30000), 128 + SIGKILL);
  EXPECT_TRUE(wait_for([pid = backend] { return !process_alive(pid); }, 30000));
  EXPECT_EQ(backends_using(data_dir()), 0);
}

// The page runs in a process of its own; when that process dies the window
// loads the page again instead of staying blank, and the page finds the
// backend anew.
TEST_F(DesktopScenarioTest, APageProcessThatDiesIsReplaced) {
  pid_t shell = start_shell(shell_log());
  const std::string found = "[API] 最终 baseURL";
  ASSERT_TRUE(
      wait_for([&] { return read_file(shell_log()).find(found) != std::string::npos; }, 120000))
      << read_file(shell_log());
  std::vector<pid_t> pages = descendants_named(shell, "WebKitWebProces");
  ASSERT_FALSE(pages.empty());
  for (pid_t page : pages) ::kill(page, SIGKILL);
  EXPECT_TRUE(wait_for([&] { return count_of(read_file(shell_log()), found) >= 2; }, 120000))
      << read_file(shell_log());
  EXPECT_NE(read_file(shell_log()).find("页面进程意外退出（崩溃），正在重新加载页面"),
            std::string::npos);
  Window window = 0;
  ASSERT_TRUE(wait_for([&] { return (window = display_->find_window(kWindowTitle)) != 0; }, 60000));
  display_->request_close(window);
  EXPECT_EQ(wait_exit(shell, 60000), 0) << read_file(shell_log());
}

// The page's commands are answered through the web view's script engine. A
// fault there (an answer made in a context torn down at once) only corrupts
// the heap, and the program may live on for a while before it crashes: the
// memory checker sees it. It runs when installed.
TEST_F(DesktopScenarioTest, AnsweringThePageLeavesTheScriptEngineSound) {
  const fs::path checker = "/usr/bin/valgrind";
  if (!fs::exists(checker)) GTEST_SKIP() << "valgrind is not installed";
  const fs::path report = temp_ / "memcheck.log";
  // Only accesses to freed or foreign memory count (see below), so the checker
  // tracks addressability alone: following every uninitialised word too
  // doubles its time and reports, by the thousand, the collector's reads of
  // the stack that are not faults. Nor does it look for leaks at the exit:
  // scanning the web view's heap then took four fifths of its time.
  pid_t shell = spawn(
      {checker.string(), "--undef-value-errors=no", "--leak-check=no", "--num-callers=40",
       "--log-file=" + report.string(), (fs::path(VELLUMOR_BINARY_DIR) / "bin/vellumor").string()},
      shell_env(), shell_log());
  shells_.push_back(shell);
  // The page has asked for the port and the token and has its answers. Under
  // the checker every step runs many times slower, and more so on a busy
  // machine: the wait is generous.
  ASSERT_TRUE(wait_for(
      [&] { return read_file(shell_log()).find("[API] 最终 baseURL") != std::string::npos; },
      1200000))
      << read_file(shell_log())
      << "\npage processes alive: " << descendants_named(shell, "WebKitWebProces").size()
      << "\nend of the checker's report:\n"
      << [&] {
           const std::string text = read_file(report);
           return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
         }();
  Window window = 0;
  ASSERT_TRUE(wait_for([&] { return (window = display_->find_window(kWindowTitle)) != 0; }, 60000));
  // The engine frees what the answer left behind on a timer of its own,
  // seconds later; the window stays open long enough for it to run.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  display_->request_close(window);
  // Closing tears down the web view and its engine under the checker, which
  // on a two-core machine busy with other suites is slow: the wait is generous.
  EXPECT_EQ(wait_exit(shell, 900000), 0) << read_file(shell_log());

  // Each finding of the checker is a block of lines ended by an empty one;
  // those outside the script engine belong to the system's libraries. Only
  // accesses to freed or foreign memory count: the engine's conservative
  // collector reads uninitialised stack words by design.
  std::string text = read_file(report);
  std::regex blank_line("\\n==\\d+== ?\\n");
  std::sregex_token_iterator block(text.begin(), text.end(), blank_line, -1), end;
  for (; block != end; ++block) {
    const std::string finding = *block;
    const bool invalid = finding.find("Invalid ") != std::string::npos;
    EXPECT_FALSE(invalid && finding.find("libjavascriptcoregtk") != std::string::npos) << finding;
  }
}

// The page drives itself through a scenario script: it opens the prompt plaza
// and exports the library. The window saves the file the page makes in the
// download folder instead of ignoring it.
constexpr const char* kExportScript = R"JS(
(() => {
  const until = (find, then) => {
    const timer = setInterval(() => {
      const found = find()
      if (found) {
        clearInterval(timer)
        then(found)
      }
    }, 250)
  }
  until(() => document.querySelector('.vellumor-sidebar [data-action="open-prompt-plaza"]'), (button) => {
    button.click()
    // The library's count shows once the backend has answered; a page that came up before it reloads.
    setTimeout(() => {
      if (!document.querySelector('.vellumor-node-card')) location.reload()
    }, 8000)
    until(() => document.querySelector('.vellumor-node-card') && document.querySelector('[data-action="export-prompts"]'), (exportButton) =>
      exportButton.click(),
    )
  })
})()
)JS";

TEST_F(DesktopScenarioTest, ExportingThePromptLibrarySavesTheFileInTheDownloadFolder) {
  const fs::path script = temp_.write("scenario.js", kExportScript);
  pid_t shell = start_shell(shell_log(), {"VELLUMOR_DESKTOP_SCENARIO_SCRIPT=" + script.string()});
  auto [backend, port] = wait_backend_ready();
  ASSERT_GT(backend, 0);
  const fs::path downloads = temp_ / "home/Downloads";
  fs::path saved;
  EXPECT_TRUE(wait_for(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(downloads, error)) {
          const std::string name = entry.path().filename().string();
          if (std::regex_match(name, std::regex(R"(prompts-backup-\d{4}-\d{2}-\d{2}\.json)")) &&
              read_file(entry.path()).find("\"prompts\"") != std::string::npos) {
            saved = entry.path();
            return true;
          }
        }
        return false;
      },
      120000))
      << read_file(shell_log());
  EXPECT_NE(read_file(shell_log()).find("⬇️ 下载保存到"), std::string::npos);
  Window window = display_->find_window(kWindowTitle);
  ASSERT_NE(window, 0u);
  display_->request_close(window);
  EXPECT_EQ(wait_exit(shell, 60000), 0) << read_file(shell_log());
}

// On a screen smaller than the designed 1400 × 900 the window opens inside
// the screen, so its right edge and the create button stay reachable.
TEST_F(DesktopScenarioTest, OnASmallScreenTheWindowOpensInsideTheWorkArea) {
  display_ = std::make_unique<VirtualDisplay>(temp_ / "xvfb-small.log", "1280x800x24");
  ASSERT_NE(display_->display(), nullptr);
  pid_t shell = start_shell(shell_log());
  Window window = 0;
  ASSERT_TRUE(wait_for([&] { return (window = display_->find_window(kWindowTitle)) != 0; }, 60000))
      << read_file(shell_log());
  XWindowAttributes attributes;
  ASSERT_TRUE(wait_for(
      [&] {
        return XGetWindowAttributes(display_->display(), window, &attributes) &&
               attributes.map_state == IsViewable;
      },
      30000));
  EXPECT_EQ(attributes.width, 1280);
  EXPECT_EQ(attributes.height, 800);
  display_->request_close(window);
  EXPECT_EQ(wait_exit(shell, 60000), 0) << read_file(shell_log());
}

}  // namespace
