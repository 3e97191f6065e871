#include "packages/desktop/src/updater/relaunch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> expected(std::string pid, std::string opener, std::string target) {
    std::vector<std::string> c = {"/bin/sh", "-c", std::string(updater::kRelaunchScript), "relaunch", pid, opener};
    if (!target.empty()) c.push_back(target);
    return c;
}

TEST(RestartCommand, MacBundleLayout) {
    struct Case {
        const char* exe;
        const char* bundle;  // nullptr: refused
    };
    for (const Case& c : {Case{"/Applications/Name.app/Contents/MacOS/Name", "/Applications/Name.app"},
                          Case{"/Users/a b/It's \"Q\".app/Contents/MacOS/Q", "/Users/a b/It's \"Q\".app"},
                          Case{"/work/build/app/quorvane-desktop", nullptr},
                          Case{"/Applications/Name.APP/Contents/MacOS/Name", nullptr},
                          Case{"/Applications/Name.app/contents/MacOS/Name", nullptr},
                          Case{"/Contents/MacOS/Name", nullptr}}) {
        auto command = updater::macos_restart_command(42, c.exe);
        if (c.bundle) {
            ASSERT_TRUE(command) << c.exe;
            EXPECT_EQ(*command, expected("42", "/usr/bin/open", c.bundle));
        } else {
            ASSERT_FALSE(command) << c.exe;
            EXPECT_EQ(command.error().text,
                      std::string("the update is installed, but ") + c.exe + " is not an installed app to restart");
        }
    }
}

TEST(RestartCommand, LinuxRestartsTheProgramItself) {
    auto command = updater::linux_restart_command(7, "/opt/Quorvane/quorvane-desktop");
    ASSERT_TRUE(command);
    EXPECT_EQ(*command, expected("7", "/opt/Quorvane/quorvane-desktop", ""));
    EXPECT_FALSE(updater::linux_restart_command(7, "quorvane-desktop"));
}

// The helper waits for the process it names, then runs the opener once, in a
// process group of its own, with nothing on the caller's terminal.
TEST(RestartHelper, WaitsForTheProcessThenRunsTheOpener) {
    fs::path dir = fs::temp_directory_path() / ("relaunch-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path marker = dir / "it's \"reopened\"";
    pid_t old = fork();
    if (old == 0) {
        pause();
        _exit(0);
    }
    auto helper = updater::spawn_detached(expected(std::to_string(old), "/usr/bin/touch", marker.string()));
    ASSERT_TRUE(helper) << helper.error().text;
    EXPECT_EQ(getpgid(*helper), *helper);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(fs::exists(marker));  // the old process still runs
    kill(old, SIGKILL);
    waitpid(old, nullptr, 0);
    int status = 0;
    ASSERT_EQ(waitpid(*helper, &status, 0), *helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(marker));
    fs::remove_all(dir);
}

// The helper starts with standard input, output and error on the null device
// and no other descriptor, whatever this process holds open.
TEST(RestartHelper, OnlyNullStandardStreams) {
    // Inheritable on purpose: a pipe, a device and a file, as a program holds them.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int urandom = ::open("/dev/urandom", O_RDONLY);
    const int file = ::open("/proc/self/status", O_RDONLY);
    ASSERT_GE(urandom, 0);
    ASSERT_GE(file, 0);
    // posix_spawn returns once the child has run exec, so its table is final.
    auto helper = updater::spawn_detached({"/bin/sleep", "30"});
    for (int fd : {pipe_fds[0], pipe_fds[1], urandom, file}) ::close(fd);
    ASSERT_TRUE(helper) << helper.error().text;
    std::map<std::string, std::string> open;
    const fs::path fds = "/proc/" + std::to_string(*helper) + "/fd";
    for (const auto& e : fs::directory_iterator(fds)) open[e.path().filename()] = fs::read_symlink(e.path());
    kill(*helper, SIGKILL);
    waitpid(*helper, nullptr, 0);
    EXPECT_EQ(open, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
}

}  // namespace
