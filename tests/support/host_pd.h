// Stand-ins for the line PD's neighbours in tests: a recording driver behind
// a call-up record (with the session's two host locks), a line over a
// socketpair whose far end the test plays, and a line whose writes wait at a
// gate the test opens.
#pragma once

#include "host/lines.h"
#include "host/linepd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hosttest {

// Long enough for any machine; reached only by a hung test.
inline constexpr std::chrono::seconds kHang{30};

// The driver side of the call-up record: it records what the PD hands up
// and checks the locks each call-up is made with.
class FakeDriver {
  public:
    FakeDriver() {
        RtlInitializeCriticalSection(&ioLock);
        RtlInitializeCriticalSection(&pdWdLock);
    }
    ~FakeDriver() {
        RtlDeleteCriticalSection(&pdWdLock);
        RtlDeleteCriticalSection(&ioLock);
    }
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;

    RTL_CRITICAL_SECTION ioLock;
    RTL_CRITICAL_SECTION pdWdLock;

    WDCALLUP CallUp() {
        WDCALLUP callUp{};
        callUp.pWd = reinterpret_cast<PWD>(this);
        callUp.pOutBufFreeProcedure = &FakeDriver::Free;
        callUp.pOutBufFreeProcedure2 = &FakeDriver::Free;
        callUp.pProcessInputProcedure = &FakeDriver::Input;
        callUp.pBrokenProcedure = &FakeDriver::Broken;
        return callUp;
    }

    // Both host locks, as the host's threads hold them around driver calls.
    void Lock() {
        RtlEnterCriticalSection(&ioLock);
        RtlEnterCriticalSection(&pdWdLock);
    }
    void Unlock() {
        RtlLeaveCriticalSection(&pdWdLock);
        RtlLeaveCriticalSection(&ioLock);
    }

    // A buffer as the pool hands one out, with payload.
    POUTBUF Buffer(const std::string& payload) {
        auto storage = std::make_unique<Storage>();
        storage->bytes.assign(payload.size() + 8, '\0');
        memcpy(storage->bytes.data() + 4, payload.data(), payload.size());
        OUTBUF& b = storage->outBuf;
        b.Links.Flink = b.Links.Blink = &b.Links;
        b.pBuffer = reinterpret_cast<PUCHAR>(storage->bytes.data());
        b.pData = b.pBuffer + 4;
        b.ByteCount = (ULONG)payload.size();
        b.MaxByteCount = (ULONG)payload.size();
        POUTBUF p = &b;
        buffers_.push_back(std::move(storage));
        return p;
    }

    // PD calls as the driver makes them, holding both locks.
    NTSTATUS Register(host::LinePd& pd) {
        WDCALLUP callUp = CallUp();
        return SetInformation(pd, PdClassCallUp, &callUp, sizeof callUp);
    }
    NTSTATUS SetInformation(host::LinePd& pd, ULONG infoClass, PVOID pData = nullptr,
                            ULONG length = 0) {
        PDSETINFORMATION info{infoClass, pData, length};
        Lock();
        NTSTATUS status = host::LinePd::Call(pd.Context(), PD_SETINFORMATION, &info);
        Unlock();
        return status;
    }
    NTSTATUS Write(host::LinePd& pd, POUTBUF pOutBuf) {
        Lock();
        NTSTATUS status = host::LinePd::Call(pd.Context(), PD_WRITE, &pOutBuf);
        Unlock();
        return status;
    }

    // Recorded call-ups.
    std::string InputBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return input_;
    }
    std::vector<POUTBUF> Freed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return freed_;
    }
    std::vector<std::thread::id> FreedOn() {
        std::lock_guard<std::mutex> lock(mutex_);
        return freedOn_;
    }
    int BrokenCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return broken_;
    }
    // Call-ups made without the PD/WD lock, or holding the I/O lock where
    // they must not.
    std::vector<std::string> LockFaults() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lockFaults_;
    }

    // Waits until pred() holds over the recorded state; false on a hang.
    template <typename Pred> bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHang, [&] { return pred(*this); });
    }
    // For predicates: the state under the recording lock.
    size_t FreedCountLocked() const { return freed_.size(); }
    size_t InputSizeLocked() const { return input_.size(); }
    int BrokenLocked() const { return broken_; }

    // Called on the PD's thread inside the input call-up.
    std::function<void(const std::string&)> OnInput;

  private:
    struct Storage {
        OUTBUF outBuf{};
        std::vector<char> bytes;
    };

    static FakeDriver* Of(PWD pWd) { return reinterpret_cast<FakeDriver*>(pWd); }
    bool Holds(RTL_CRITICAL_SECTION& lock) {
        return lock.OwningThread.load() == (ULONG_PTR)GetCurrentThreadId();
    }

    static void Free(PWD pWd, POUTBUF pOutBuf) {
        FakeDriver* d = Of(pWd);
        std::lock_guard<std::mutex> lock(d->mutex_);
        if (!d->Holds(d->pdWdLock))
            d->lockFaults_.push_back("free without the PD/WD lock");
        d->freed_.push_back(pOutBuf);
        d->freedOn_.push_back(std::this_thread::get_id());
        d->changed_.notify_all();
    }
    static NTSTATUS Input(PWD pWd, PUCHAR pBytes, ULONG count) {
        FakeDriver* d = Of(pWd);
        std::string bytes(reinterpret_cast<const char*>(pBytes), count);
        {
            std::lock_guard<std::mutex> lock(d->mutex_);
            if (!d->Holds(d->pdWdLock))
                d->lockFaults_.push_back("input without the PD/WD lock");
            if (d->Holds(d->ioLock))
                d->lockFaults_.push_back("input holding the I/O lock");
        }
        if (d->OnInput)
            d->OnInput(bytes);
        std::lock_guard<std::mutex> lock(d->mutex_);
        d->input_ += bytes;
        d->changed_.notify_all();
        return STATUS_SUCCESS;
    }
    static void Broken(PWD pWd) {
        FakeDriver* d = Of(pWd);
        std::lock_guard<std::mutex> lock(d->mutex_);
        if (!d->Holds(d->pdWdLock))
            d->lockFaults_.push_back("broken without the PD/WD lock");
        if (d->Holds(d->ioLock))
            d->lockFaults_.push_back("broken holding the I/O lock");
        ++d->broken_;
        d->changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string input_;
    std::vector<POUTBUF> freed_;
    std::vector<std::thread::id> freedOn_;
    int broken_ = 0;
    std::vector<std::string> lockFaults_;
    std::vector<std::unique_ptr<Storage>> buffers_;
};

// The far end of a socketpair line: what the terminal would see and send.
class FarEnd {
  public:
    explicit FarEnd(int fd) : fd_(fd) {}
    ~FarEnd() { Close(); }
    void Send(const std::string& bytes) {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }
    // Reads until at least n bytes have come in all; returns all so far.
    std::string ReadAtLeast(size_t n) {
        auto deadline = std::chrono::steady_clock::now() + kHang;
        while (received_.size() < n && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            received_.append(chunk, (size_t)got);
        }
        return received_;
    }
    // Reads until the text appears; returns all so far.
    std::string ReadUntil(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + kHang;
        while (received_.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            ReadAtLeast(received_.size() + 1);
        return received_;
    }
    // Reads until the PD closes its end.
    std::string ReadToEnd() {
        auto deadline = std::chrono::steady_clock::now() + kHang;
        while (std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            received_.append(chunk, (size_t)got);
        }
        return received_;
    }
    std::string& Received() { return received_; }
    void Close() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    std::string received_;
};

// A socketpair: the PD's line and the test's far end.
inline std::pair<std::unique_ptr<host::Line>, std::unique_ptr<FarEnd>> SocketLine() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return {};
    return {host::MakeFdLine(fds[0], fds[0], true), std::make_unique<FarEnd>(fds[1])};
}

// A line whose writes each wait until the test lets one through, and whose
// reads return what the test pushes.
class GatedLine : public host::Line {
  public:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> input;
        bool fEnd = false; // Read reports end of file once input is used up
        bool fShutdown = false;
        bool fFailWrites = false; // WriteAll fails
        unsigned passes = 0;      // writes allowed through
        unsigned waiting = 0;     // writes waiting at the gate
        std::string written;

        void Push(const std::string& bytes) {
            std::lock_guard<std::mutex> lock(mutex);
            input.push_back(bytes);
            changed.notify_all();
        }
        void Let(unsigned n) {
            std::lock_guard<std::mutex> lock(mutex);
            passes += n;
            changed.notify_all();
        }
        void End() {
            std::lock_guard<std::mutex> lock(mutex);
            fEnd = true;
            changed.notify_all();
        }
        void FailWrites() {
            std::lock_guard<std::mutex> lock(mutex);
            fFailWrites = true;
            changed.notify_all();
        }
        bool WaitFor(const std::function<bool()>& pred) {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, kHang, pred);
        }
    };

    explicit GatedLine(std::shared_ptr<State> state) : state_(std::move(state)) {}

    ssize_t Read(void* p, size_t n) override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(
            lock, [&] { return !state_->input.empty() || state_->fEnd || state_->fShutdown; });
        if (state_->input.empty())
            return 0;
        std::string& front = state_->input.front();
        size_t count = std::min(n, front.size());
        memcpy(p, front.data(), count);
        front.erase(0, count);
        if (front.empty())
            state_->input.pop_front();
        return (ssize_t)count;
    }
    bool WriteAll(const void* p, size_t n) override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        ++state_->waiting;
        state_->changed.notify_all();
        // A gate nobody opens (a hung test) opens by itself in the end.
        const bool fOpened = state_->changed.wait_for(lock, kHang, [&] {
            return state_->passes > 0 || state_->fShutdown || state_->fFailWrites;
        });
        --state_->waiting;
        if (!fOpened)
            ++state_->passes;
        if (state_->fShutdown || state_->fFailWrites) {
            state_->changed.notify_all();
            return false;
        }
        --state_->passes;
        state_->written.append(static_cast<const char*>(p), n);
        state_->changed.notify_all();
        return true;
    }
    void Shutdown() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->fShutdown = true;
        state_->changed.notify_all();
    }

  private:
    std::shared_ptr<State> state_;
};

} // namespace hosttest
