// The cross-process camera lock with real processes: its names, the object
// it keeps in shared memory, transactions of two processes that never
// overlap, and a holder that dies.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hal/usb/tests/usb_test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(UsbLockName, FormedFromVendorIdAndSerial)
{
    // The serial is read as hexadecimal and written in decimal: 00C0FFEE becomes 12648430, and
    // FFFFFFFF shows that the number is unsigned. The one exception is 12345678, whose text is
    // kept, while its neighbour 12345679 is converted as usual. Text that is not a number gives 0.
    // The vendor id is padded to four hex digits.
    const struct {
        uint32_t vendorId;
        const char* serial;
        const char* name;
    } cases[] = {
        {0xF1E5, "00C0FFEE", "MRX_CTL_0xF1E5_12648430"},
        {0xF1E5, "FFFFFFFF", "MRX_CTL_0xF1E5_4294967295"},
        {0x0012, "1A", "MRX_CTL_0x0012_26"},
        {0xF1E5, "12345678", "MRX_CTL_0xF1E5_12345678"},  // unprogrammed: the text itself
        {0xF1E5, "12345679", "MRX_CTL_0xF1E5_305419897"},
        {0xF1E5, "serial", "MRX_CTL_0xF1E5_0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HAL_UsbLockName(c.vendorId, c.serial), c.name) << c.serial;
    }
}

// One camera's lock in this process, as a registry handle holds it.
class CameraLock {
public:
    // The number is written as eight hex digits because the lock name reads the serial as
    // hexadecimal. Nothing is opened yet. handle_ points at entry_ inside the same object, so a
    // copied or moved CameraLock would still refer to the old one's entry.
    explicit CameraLock(uint32_t serialNumber)
    {
        char serial[16];
        std::snprintf(serial, sizeof(serial), "%08X", serialNumber);
        entry_.vendorId = Quilvex2::Settings::kUsbVendorId;
        entry_.serial = serial;
        handle_.device = &entry_;
    }
    // Runs whether or not Open was called or succeeded. In a forked child it runs when the body
    // returns, but not when the child is killed, and the tests of a dead holder depend on that.
    ~CameraLock() { HAL_UsbCloseLock(&handle_); }

    std::string Name() const { return HAL_UsbLockName(entry_.vendorId, entry_.serial); }
    HALError Open() { return HAL_UsbOpenLock(&handle_); }
    HALError Take() { return HAL_UsbTakeLock(&handle_); }
    void Release() { HAL_UsbReleaseLock(&handle_); }
    void MarkGone() { HAL_UsbMarkGone(&entry_); }

private:
    usb_device_t entry_;
    private_handle_t handle_;
};

class UsbLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HAL_UsbSetLockProbe(kUsbLockProbeMs);
        // Shared and anonymous, so children forked later work on the same pages and their counts
        // are visible here. An ordinary member would be copied by fork, and each process would
        // count for itself.
        shared_ = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                              MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(shared_, MAP_FAILED);
        // Constructs the atomics in the mapped memory, which gives them their zero start values;
        // this must come before the first fork.
        new (shared_) Shared;
    }

    void TearDown() override
    {
        // What is still listed was never waited for, such as a holder sleeping in pause() after a
        // failed assertion. It is killed and reaped before the lock's object is unlinked, so the
        // next test starts without either.
        for (pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ::munmap(shared_, sizeof(Shared));
        ::shm_unlink(("/" + lock_.Name()).c_str());
        // The probe time belongs to the process and not to one lock, so the short one set by the
        // last test has to be undone here.
        HAL_UsbSetLockProbe(kUsbLockProbeMs);
    }

    // Runs `body` in a child process; its exit status is 0 when it returns true.
    template <typename Body> pid_t Fork(Body body)
    {
        const pid_t child = ::fork();
        // _exit ends the child without returning into the test framework, whose TearDown would
        // otherwise run a second time in the child. The body's own locals are already destroyed by
        // then.
        if (child == 0) {
            ::_exit(body() ? 0 : 1);
        }
        children_.push_back(child);
        return child;
    }

    // A child that takes the lock and keeps it until it is killed.
    pid_t ForkHolder()
    {
        const pid_t holder = Fork([this] {
            // A lock object of the child's own, opened after the fork, so that it stands for a
            // separate program and not for the inherited lock_.
            CameraLock mine(serial_);
            if (mine.Open() != kHalSuccess || mine.Take() != kHalSuccess) {
                return false;
            }
            // Set only after Take succeeded. ForkHolder waits for it, so that a test does not kill
            // or probe the holder before it really has the lock.
            shared_->holding.store(1);
            ::pause();
            return true;
        });
        WaitUntil(shared_->holding, 1);
        return holder;
    }

    // Returns the exit status, or -1 for a child ended by a signal. The child must come from Fork
    // and not have been waited for yet, since erase needs a valid position.
    int Wait(pid_t child)
    {
        int status = 0;
        ::waitpid(child, &status, 0);
        // Taken off the list so that TearDown does not signal a process id that has been reaped
        // and may belong to another process by then.
        children_.erase(std::find(children_.begin(), children_.end(), child));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void WaitUntil(std::atomic<int>& flag, int value)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (flag.load() != value && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(flag.load(), value);
    }

    // Gives the permission bits, or 0 when the object cannot be opened, which matches no mode the
    // tests expect. The object's size is checked on the way.
    mode_t ObjectMode() const
    {
        struct stat info {};
        const int fd = ::shm_open(("/" + lock_.Name()).c_str(), O_RDONLY, 0);
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            return 0;
        }
        ::close(fd);
        EXPECT_EQ(info.st_size, 56);
        return info.st_mode & 0777;
    }

    struct Shared {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> transactions{0};
        std::atomic<int> holding{0};
    };

    // Taken in this process: a child has a process id of its own.
    const uint32_t serial_ = usb_test::UniqueSerial(1);
    // Built from serial_, so it must stay declared after it: members are initialised in the order
    // of declaration.
    CameraLock lock_{serial_};
    Shared* shared_ = nullptr;
    std::vector<pid_t> children_;
};

TEST_F(UsbLockTest, TheObjectIsSharedByEveryUser)
{
    ::shm_unlink(("/" + lock_.Name()).c_str());
    const mode_t mask = ::umask(077);  // must not narrow the object's permissions
    ASSERT_EQ(lock_.Open(), kHalSuccess);
    ::umask(mask);
    EXPECT_EQ(ObjectMode(), 0666u);
    // The lock is recursive within one handle, and each Take is paired with a Release before
    // another process tries it.
    ASSERT_EQ(lock_.Take(), kHalSuccess);
    ASSERT_EQ(lock_.Take(), kHalSuccess) << "recursive";
    lock_.Release();
    lock_.Release();
    lock_.MarkGone();
    // The mark is kept in this CameraLock's own entry, so Take is refused here while the child
    // below, with an entry of its own, still gets the lock.
    EXPECT_EQ(lock_.Take(), kHalNoDevice);
    // Released again: another process takes it at once.
    const pid_t child = Fork([&] {
        CameraLock other(serial_);
        return other.Open() == kHalSuccess && other.Take() == kHalSuccess;
    });
    EXPECT_EQ(Wait(child), 0);
}

TEST_F(UsbLockTest, AnObjectWhoseCreatorDiedBeforeBuildingTheMutexIsMadeAnew)
{
    // Sized but never initialised, as a creator killed half-way leaves it.
    const std::string path = "/" + lock_.Name();
    ::shm_unlink(path.c_str());
    // O_EXCL makes sure that this is a new object and not a leftover with a working mutex in it.
    const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    // Growing the object fills it with zeros, so it has its full size but no mutex. Open must
    // therefore not take the size as proof that the object is ready.
    ASSERT_EQ(::ftruncate(fd, 56), 0);
    ::close(fd);
    ASSERT_EQ(lock_.Open(), kHalSuccess);
    EXPECT_EQ(lock_.Take(), kHalSuccess);
    lock_.Release();
}

TEST_F(UsbLockTest, TwoProcessesNeverRunTransactionsAtOnce)
{
    ASSERT_EQ(lock_.Open(), kHalSuccess);
    auto run = [this] {
        CameraLock mine(serial_);
        if (mine.Open() != kHalSuccess) {
            return false;
        }
        for (int i = 0; i < 300; ++i) {
            if (mine.Take() != kHalSuccess) {
                return false;
            }
            // fetch_add returns the count before the addition: 0 when this process is alone, 1
            // when the other is inside too, which is counted as an overlap.
            if (shared_->inside.fetch_add(1) != 0) {
                ++shared_->overlaps;
            }
            // Stretches the transaction, so that a lock that fails to exclude the other process
            // has a real chance of being noticed.
            std::this_thread::sleep_for(20us);
            // Must come before Release: otherwise the next holder could enter, still see a count
            // of 1 and report an overlap that never happened.
            shared_->inside.fetch_sub(1);
            ++shared_->transactions;
            mine.Release();
        }
        return true;
    };
    const pid_t a = Fork(run);
    const pid_t b = Fork(run);
    EXPECT_EQ(Wait(a), 0);
    EXPECT_EQ(Wait(b), 0);
    // Two processes of 300 rounds each, which shows that the absence of overlaps does not come
    // from a child that stopped early.
    EXPECT_EQ(shared_->transactions.load(), 600);
    EXPECT_EQ(shared_->overlaps.load(), 0);
}

TEST_F(UsbLockTest, AHolderKilledWhileHoldingDoesNotKeepTheCamera)
{
    ASSERT_EQ(lock_.Open(), kHalSuccess);  // this process has the camera open already
    const pid_t holder = ForkHolder();
    ::kill(holder, SIGKILL);
    // Reaps the holder, so it is certainly dead before the lock is tried.
    Wait(holder);

    // A transaction of a process that had it open already goes on.
    auto taken = std::async(std::launch::async, [this] {
        // Taken on a second thread so that the test can put a limit of 3 s on the wait.
        const HALError result = lock_.Take();
        if (result == kHalSuccess) {
            lock_.Release();
        }
        return result;
    });
    ASSERT_EQ(taken.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(taken.get(), kHalSuccess);

    // And a new open gets the camera within the probe's time.
    const auto start = std::chrono::steady_clock::now();
    const pid_t next = Fork([this] {
        CameraLock mine(serial_);
        return mine.Open() == kHalSuccess && mine.Take() == kHalSuccess;
    });
    EXPECT_EQ(Wait(next), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(UsbLockTest, ALockHeldThroughTheProbeIsMadeAnewWithTheSamePermissions)
{
    ASSERT_EQ(lock_.Open(), kHalSuccess);
    const pid_t holder = ForkHolder();
    // Set after the holder has the lock. The short probe keeps the test quick and gives the lower
    // bound checked below.
    HAL_UsbSetLockProbe(100);
    const auto start = std::chrono::steady_clock::now();
    CameraLock renewed(serial_);
    ASSERT_EQ(renewed.Open(), kHalSuccess);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "after the whole probe";
    EXPECT_EQ(ObjectMode(), 0666u);
    // The first holder is still alive and has released nothing, so this can succeed only on a
    // different object.
    EXPECT_EQ(renewed.Take(), kHalSuccess) << "the new object is free";
    renewed.Release();
    ::kill(holder, SIGKILL);
    Wait(holder);
}

}  // namespace
