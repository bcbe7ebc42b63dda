// A program run as a child process with its own arguments and environment:
// its exit status or the signal that ended it, and what it printed; and the
// files it leaves behind.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Quilvex2::Firmware::test_support {

/// The whole of the file at `path`; empty when it cannot be read.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    uint8_t buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    std::fclose(file);
    return bytes;
}

struct ChildOutcome {
    int exitStatus = -1;  // -1 when a signal ended it
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    /// Starts `program` with `args` (after its name) and `environment`
    /// ("NAME=value") added to this process's own ("NAME" alone takes that
    /// variable away), in `workingDirectory` unless it is empty.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {},
                 const std::string& workingDirectory = {})
    {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> texts = {program};
        texts.insert(texts.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> environmentTexts = environment;
        pid_ = fork();
        if (pid_ == 0) {
            // As a shell starts a program: signals at their defaults, none blocked.
            for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
                std::signal(signal, SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            for (std::string& entry : environmentTexts) {
                if (entry.find('=') == std::string::npos) {
                    unsetenv(entry.c_str());
                } else {
                    putenv(entry.data());
                }
            }
            if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
                _exit(127);
            }
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~ChildProcess()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (outFd_ >= 0) {
            close(outFd_);
        }
        if (errFd_ >= 0) {
            close(errFd_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    /// What it printed so far (keeps the pipes from filling up).
    const std::string& OutSoFar()
    {
        Drain(0);
        return outcome_.out;
    }

    /// Waits for the end, killing the child after `limit`.
    ChildOutcome Wait(std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (!reaped_) {
            Drain(10);
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                outcome_.timedOut = true;
                kill(pid_, SIGKILL);
            }
        }
        // Whatever is left in the pipes.
        while (Drain(0)) {
        }
        if (WIFEXITED(status)) {
            outcome_.exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            outcome_.signal = WTERMSIG(status);
        }
        return outcome_;
    }

private:
    // Reads what is ready: true when anything came.
    bool Drain(int timeoutMs)
    {
        bool any = false;
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) <= 0) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? outcome_.out : outcome_.err).append(buffer, static_cast<size_t>(got));
                any = true;
            }
        }
        return any;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool reaped_ = false;
    ChildOutcome outcome_;
};

}  // namespace Quilvex2::Firmware::test_support
