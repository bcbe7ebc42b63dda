#include "updater/engine/decrypted_package.h"

#include <csignal>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

#include "updater/engine/firmware_archive.h"

namespace Quilvex2::Firmware {
namespace {

// Signals whose default action ends the process without a chance to clean up.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The copy the handler removes. While the archive is being decrypted the
// copy exists under a name not known yet: a signal that arrives then (on any
// thread) is held in g_pendingSignal and acted on once the name is known.
char g_path[4096];
volatile sig_atomic_t g_pathSet = 0;
volatile sig_atomic_t g_converting = 0;
volatile sig_atomic_t g_pendingSignal = 0;
struct sigaction g_previous[sizeof kEndingSignals / sizeof kEndingSignals[0]];
bool g_installed[sizeof kEndingSignals / sizeof kEndingSignals[0]];

void RemoveAndDie(int signal)
{
    if (g_converting != 0) {
        g_pendingSignal = signal;
        return;
    }
    if (g_pathSet != 0) {
        unlink(g_path);
        g_pathSet = 0;
    }
    // Ends the process as the signal would have.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

// Blocks the ending signals in this thread for the life of the object.
class SignalBlock {
public:
    SignalBlock()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kEndingSignals) {
            sigaddset(&set, signal);
        }
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

void InstallHandlers()
{
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
        struct sigaction current {};
        sigaction(kEndingSignals[i], nullptr, &current);
        // A program that handles or ignores the signal itself keeps it.
        g_installed[i] = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
        if (!g_installed[i]) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = RemoveAndDie;
        sigemptyset(&action.sa_mask);
        for (int signal : kEndingSignals) {
            sigaddset(&action.sa_mask, signal);
        }
        sigaction(kEndingSignals[i], &action, &g_previous[i]);
    }
}

void RestoreHandlers()
{
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
        if (g_installed[i]) {
            sigaction(kEndingSignals[i], &g_previous[i], nullptr);
            g_installed[i] = false;
        }
    }
}

}  // namespace

DecryptedPackage::~DecryptedPackage()
{
    Remove();
}

std::string DecryptedPackage::Convert(const std::string& archive)
{
    Remove();
    g_pendingSignal = 0;
    g_converting = 1;
    InstallHandlers();
    std::string result;
    try {
        result = ConvertFirmwareArchive(archive);
    } catch (...) {
        // The routine left no copy behind.
        g_converting = 0;
        if (g_pendingSignal != 0) {
            RemoveAndDie(g_pendingSignal);
        }
        RestoreHandlers();
        throw;
    }
    const bool copied = result.find("Error") == std::string::npos;
    if (copied && result.size() < sizeof g_path) {
        std::memcpy(g_path, result.c_str(), result.size() + 1);
        g_pathSet = 1;
        held_ = true;
    } else if (copied) {
        unlink(result.c_str());
        result = "\nError : decrypted package path too long\n";
    }
    g_converting = 0;
    if (g_pendingSignal != 0) {
        RemoveAndDie(g_pendingSignal);
    }
    if (!held_) {
        RestoreHandlers();
    }
    return result;
}

void DecryptedPackage::Remove()
{
    if (!held_) {
        return;
    }
    SignalBlock block;
    if (g_pathSet != 0) {
        unlink(g_path);
        g_pathSet = 0;
    }
    RestoreHandlers();
    held_ = false;
}

}  // namespace Quilvex2::Firmware
